#pragma once

#include <array>
#include <cstddef>

#include "vantrel/stringbuffer.h"

namespace bench {

// A Buffer over a fixed byte area held in the object itself (on the stack,
// for a local), as an application moving binary data would write one. After
// a receive, size() is the count received, so the same buffer can be sent
// straight back (an echo).
template <std::size_t Capacity>
class ByteBuffer final : public Vantrel::Buffer {
public:
    char* pointer() override { return bytes.data(); }
    const char* pointer() const override { return bytes.data(); }
    unsigned int size() const override { return length; }
    void prepare() override { length = Capacity; }
    void update(unsigned int received) override { length = received; }

private:
    std::array<char, Capacity> bytes{};
    unsigned int length = Capacity;
};

}  // namespace bench
