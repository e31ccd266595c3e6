#include "vantrel/stringbuffer.h"

#include <algorithm>
#include <cstring>

namespace Vantrel {

StringBuffer::StringBuffer(unsigned int size) noexcept : capacity(std::max(size, 1u)) {
    content.resize(capacity - 1);
}

StringBuffer::StringBuffer(const std::string& text) noexcept
    : content(text), capacity(DEFAULT_CAPACITY) {}

StringBuffer::StringBuffer(const StringBuffer& other)
    : Buffer(other), content(other.content), capacity(other.capacity) {}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    if (this != &other) {
        content = other.content;
        capacity = other.capacity;
        receiveArea.reset();
    }
    return *this;
}

unsigned int StringBuffer::size() const noexcept {
    return static_cast<unsigned int>(content.size() + 1);
}

void StringBuffer::prepare() noexcept {
    content.resize(capacity - 1);
    receiveArea.reset(new char[capacity]());  // value-initialised: all zero
}

void StringBuffer::update(unsigned int /*received*/) noexcept {
    if (!receiveArea) return;
    // The scan is bounded by the area: a receive that filled every byte with
    // non-zero data leaves no terminator.
    const char* area = receiveArea.get();
    content.assign(area, strnlen(area, capacity));
    receiveArea.reset();
}

void ByteBuffer::prepare() {
    if (area.size() < capacity) area.resize(capacity);
    length = capacity;
}

}  // namespace Vantrel
