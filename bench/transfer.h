#pragma once

#include <cstddef>
#include <stdexcept>

namespace bench {

// Calls `receive` until it has delivered `count` bytes in all, however the
// stream splits them. Each call returns the count of one receive; 0 or less
// means the peer has gone, which no scenario here expects.
template <typename Receive>
void receiveTotal(std::size_t count, Receive&& receive) {
    for (std::size_t received = 0; received < count;) {
        const auto got = receive();
        if (got <= 0) throw std::runtime_error("the peer closed the connection early");
        received += static_cast<std::size_t>(got);
    }
}

}  // namespace bench
