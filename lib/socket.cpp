#include "vantrel/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "vantrel/exception.h"

#include "cancellation_deferred.h"

namespace Vantrel {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the
// buffer); these overloads accept whichever the C library provides.
[[maybe_unused]] const char* errorText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* errorText(int, const char* buffer) { return buffer; }

std::string describe(int error) {
    char buffer[256] = "";
    return errorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

std::string endpointText(const Address& address) {
    const std::string ip = address.getNumIPs() > 0 ? address.getIPString(0) : "no IP";
    return ip + ":" + std::to_string(address.getPort());
}

// The one place where a system error becomes an exception.
[[noreturn]] void fail(const char* operation, int error) {
    throw Exception(std::string("Socket::") + operation + "()", describe(error), error);
}

[[noreturn]] void fail(const char* operation, int error, const Address& endpoint) {
    throw Exception(std::string("Socket::") + operation + "()",
                    describe(error) + " (" + endpointText(endpoint) + ")", error);
}

// Repeats a system call for as long as a signal interrupts it.
template <typename Call>
auto restartOnSignal(Call&& call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// poll() that resumes after a signal with the time that remains. A negative
// time-out waits without limit. Returns poll's result.
int pollFor(pollfd* requests, nfds_t count, std::chrono::microseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeout.count() < 0;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int milliseconds = -1;
        if (!unlimited) {
            // Round up, so a short wait is not turned into none at all; a wait
            // longer than poll() can take is made of several.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            milliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count(), 0, std::numeric_limits<int>::max()));
        }
        const int ready = ::poll(requests, count, milliseconds);
        if (ready == 0 && !unlimited && Clock::now() < deadline) continue;
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// The local or remote endpoint of a socket, as getsockname() or
// getpeername() reports it.
Address endpoint(const char* operation, int descriptor, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(operation, errno);
    return Address(address);
}

// One receive through the buffer's protocol: prepare, receive at most size()
// bytes, update. A failed receive still completes the protocol, with
// update(0), before it throws.
template <typename Receive>
int receiveInto(Buffer& buffer, const char* operation, Receive&& receive) {
    buffer.prepare();
    const ssize_t received =
        restartOnSignal([&] { return receive(buffer.pointer(), buffer.size()); });
    const int error = errno;
    buffer.update(received > 0 ? static_cast<unsigned int>(received) : 0u);
    if (received < 0) fail(operation, error);
    return static_cast<int>(received);
}

void disableNagle(int descriptor) {
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connect interrupted by a signal goes on in the background: wait for it to
// finish and collect its outcome rather than calling connect() again.
int finishInterruptedConnect(int descriptor) {
    pollfd request{descriptor, POLLOUT, 0};
    if (pollFor(&request, 1, std::chrono::microseconds(-1)) < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// For operations that throw nothing: close() is a cancellation point, and a
// cancellation's unwinding out of them would end the process.
void closeDeferringCancellation(int descriptor) noexcept {
    const CancellationDeferred deferred;
    ::close(descriptor);
}

}  // namespace

Socket::~Socket() {
    const int open = fd();
    if (open >= 0) closeDeferringCancellation(open);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        const int previous = descriptor.exchange(other.descriptor.exchange(-1));
        if (previous >= 0) closeDeferringCancellation(previous);
        protocol = other.protocol;
    }
    return *this;
}

void Socket::open(Protocol kind) {
    int type = 0;
    switch (kind) {
        case TCP:
            type = SOCK_STREAM;
            break;
        case UDP:
            type = SOCK_DGRAM;
            break;
        default:
            fail("open", EINVAL);
    }
    close();
    const int created = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (created < 0) fail("open", errno);
    descriptor.store(created, std::memory_order_relaxed);
    protocol = kind;
}

void Socket::bind(const Address& local) {
    const sockaddr_in address = local;
    if (protocol == TCP) {
        const int on = 1;
        ::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fail("bind", errno, local);
}

void Socket::listen(int backlog) {
    if (::listen(fd(), backlog) != 0) fail("listen", errno);
}

int Socket::accept(Address& peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int accepted = restartOnSignal([&] {
        return ::accept4(fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    });
    if (accepted < 0) fail("accept", errno);
    disableNagle(accepted);
    peer = address;
    return accepted;
}

void Socket::connect(const Address& remote) {
    const sockaddr_in address = remote;
    if (::connect(fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno == EINTR ? finishInterruptedConnect(fd()) : errno;
        if (error != 0) fail("connect", error, remote);
    }
    if (protocol == TCP) disableNagle(fd());
}

bool Socket::wait(bool& readable, bool& writable, bool& exceptional, int seconds, int microseconds,
                  int wakeUp) {
    if (fd() < 0) fail("wait", EBADF);  // poll() would skip it and just sleep
    // poll() skips a negative descriptor, so "no wake-up" needs no other path.
    pollfd requests[2] = {{fd(), 0, 0}, {wakeUp, POLLIN, 0}};
    pollfd& request = requests[0];
    if (readable) request.events |= POLLIN;
    if (writable) request.events |= POLLOUT;
    if (exceptional) request.events |= POLLPRI;
    const bool unlimited = seconds < 0 || microseconds < 0;
    const auto timeout =
        unlimited ? std::chrono::microseconds(-1)
                  : std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    if (pollFor(requests, 2, timeout) < 0) fail("wait", errno);
    if (request.revents & POLLNVAL) fail("wait", EBADF);
    if (requests[1].revents != 0) {
        readable = writable = exceptional = false;
        return false;
    }

    const bool failed = (request.revents & (POLLERR | POLLHUP)) != 0;
    readable = readable && (failed || (request.revents & POLLIN) != 0);
    writable = writable && (request.revents & POLLOUT) != 0;
    exceptional = exceptional && (request.revents & POLLPRI) != 0;
    return readable || writable || exceptional;
}

int Socket::send(const Buffer& buffer, int flags) {
    const ssize_t sent = restartOnSignal(
        [&] { return ::send(fd(), buffer.pointer(), buffer.size(), flags | MSG_NOSIGNAL); });
    if (sent < 0) fail("send", errno);
    return static_cast<int>(sent);
}

int Socket::recv(Buffer& buffer, int flags) {
    return receiveInto(buffer, "recv", [&](char* area, unsigned int size) {
        return ::recv(fd(), area, size, flags);
    });
}

int Socket::sendto(const Address& to, const Buffer& buffer, int flags) {
    const sockaddr_in address = to;
    const ssize_t sent = restartOnSignal([&] {
        return ::sendto(fd(), buffer.pointer(), buffer.size(), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    });
    if (sent < 0) fail("sendto", errno, to);
    return static_cast<int>(sent);
}

int Socket::recvfrom(Address& from, Buffer& buffer, int flags) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int received = receiveInto(buffer, "recvfrom", [&](char* area, unsigned int size) {
        return ::recvfrom(fd(), area, size, flags, reinterpret_cast<sockaddr*>(&address), &length);
    });
    from = address;
    return received;
}

void Socket::close() {
    const int open = descriptor.exchange(-1, std::memory_order_relaxed);
    // Linux releases the descriptor even when close() reports EINTR, so it is
    // never closed twice.
    if (open >= 0 && ::close(open) != 0 && errno != EINTR) fail("close", errno);
}

Address Socket::getsockname() const { return endpoint("getsockname", fd(), ::getsockname); }

Address Socket::getpeername() const { return endpoint("getpeername", fd(), ::getpeername); }

WakeUpEvent::~WakeUpEvent() {
    const int open = fd();
    if (open >= 0) closeDeferringCancellation(open);
}

void WakeUpEvent::reset() {
    if (fd() < 0) {
        const int created = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (created < 0) fail("open", errno);
        descriptor.store(created);
        return;
    }
    eventfd_t pending = 0;
    ::eventfd_read(fd(), &pending);  // non-blocking: clears the event if set
}

void WakeUpEvent::signal() noexcept {
    const CancellationDeferred deferred;  // write() is a cancellation point
    const int open = fd();
    if (open >= 0) ::eventfd_write(open, 1);
}

}  // namespace Vantrel
