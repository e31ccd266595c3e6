#include "vantrel/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "vantrel/exception.h"

#include "cancellation_deferred.h"

namespace Vantrel {

namespace {

using Clock = std::chrono::steady_clock;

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

void disableNagle(int descriptor) {
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits for a connect under way (interrupted by a signal, or started on a
// non-blocking descriptor) and collects its outcome rather than calling
// connect() again. Returns the error, 0 on success, ETIMEDOUT when the time
// (negative: no limit) ran out.
int finishConnect(int descriptor, std::chrono::milliseconds timeout) {
    pollfd request{descriptor, POLLOUT, 0};
    const int ready = pollFor(&request, 1, timeout);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

void setBlocking(int descriptor, bool blocking) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    ::fcntl(descriptor, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::string timeoutText(const char* what, std::chrono::milliseconds timeout,
                        const Address& endpoint) {
    return std::string(what) + " timed out after " + std::to_string(timeout.count()) + " ms (" +
           endpointText(endpoint) + ")";
}

// The endpoint a transfer talks to: the peer where there is one, else the
// local endpoint.
Address transferEndpoint(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* const raw = reinterpret_cast<sockaddr*>(&address);
    if (::getpeername(descriptor, raw, &length) != 0) {
        length = sizeof address;
        ::getsockname(descriptor, raw, &length);
    }
    return Address(address);
}

// The layout of Socket::state.
constexpr std::uint64_t DESCRIPTOR_BITS = 0xFFFFFFFFu;
constexpr std::uint64_t CLOSING = std::uint64_t{1} << 32;
constexpr std::uint64_t ONE_CALL = std::uint64_t{1} << 33;

constexpr std::uint64_t holding(int descriptor) {
    return descriptor >= 0 ? static_cast<std::uint64_t>(descriptor) + 1 : 0;
}
constexpr int descriptorIn(std::uint64_t state) {
    return static_cast<int>(state & DESCRIPTOR_BITS) - 1;
}
constexpr bool closing(std::uint64_t state) { return (state & CLOSING) != 0; }
constexpr bool callsInFlight(std::uint64_t state) { return state >= ONE_CALL; }

// Returns close()'s error. close() is a cancellation point, and many callers
// throw nothing: a cancellation's unwinding out of them would end the process.
int closeDescriptor(int descriptor) noexcept {
    const CancellationDeferred deferred;
    // Linux releases the descriptor even when close() reports EINTR, so it is
    // never closed twice.
    return ::close(descriptor) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace

// One call on the socket's descriptor. While it lasts, the descriptor number
// stays this socket's, even when another thread closes the socket meanwhile.
class Socket::Call {
public:
    // Throws EBADF for an unopened or closed socket.
    Call(const Socket& socket, const char* operation) : Call(socket, operation, std::nothrow) {
        if (descriptor < 0) Vantrel::fail(operation, EBADF);
    }
    // For an unopened or closed socket, fd() is -1.
    Call(const Socket& socket, const char* operation, std::nothrow_t) noexcept
        : socket(socket), operation(operation) {
        const std::uint64_t state = socket.state.fetch_add(ONE_CALL, std::memory_order_acquire);
        descriptor = closing(state) ? -1 : descriptorIn(state);
    }
    ~Call() { socket.endCall(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    int fd() const noexcept { return descriptor; }
    // Whether another thread has closed the socket since the call began:
    // whatever the system reported then is the close's doing.
    bool cutShort() const noexcept { return closing(socket.state.load(std::memory_order_acquire)); }
    // The error to report for a failed system call: EBADF when the call was
    // cut short.
    int errorFor(int error) const noexcept { return cutShort() ? EBADF : error; }
    [[noreturn]] void fail(int error) const { Vantrel::fail(operation, errorFor(error)); }
    [[noreturn]] void fail(int error, const Address& endpoint) const {
        Vantrel::fail(operation, errorFor(error), endpoint);
    }
    // Reports a failed transfer: a wait that ran into the time-out set for it
    // (and was not asked not to wait) as ETIMEDOUT.
    [[noreturn]] void failTransfer(int error, int flags, std::chrono::milliseconds timeout,
                                   const char* what) const {
        if (wouldBlock(error) && timeout.count() > 0 && (flags & MSG_DONTWAIT) == 0 && !cutShort())
            throw Exception(std::string("Socket::") + operation + "()",
                            timeoutText(what, timeout, transferEndpoint(descriptor)), ETIMEDOUT);
        fail(error);
    }
    // Throws EBADF when the call was cut short: for calls that the shutdown
    // ends without an error (a receive of 0 bytes, a wait that wakes up).
    void failIfCutShort() const {
        if (cutShort()) Vantrel::fail(operation, EBADF);
    }

private:
    const Socket& socket;
    const char* operation;
    int descriptor;
};

Socket::Socket(int descriptor) noexcept : state(holding(descriptor)) {}

Socket::Socket(Socket&& other) noexcept
    : state(holding(other.release())), protocol(other.protocol) {}

Socket::~Socket() { closeQuietly(); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        const int taken = other.release();
        adopt(taken);
        protocol = other.protocol;
    }
    return *this;
}

void Socket::adopt(int descriptor) noexcept {
    const std::uint64_t wanted = holding(descriptor);
    std::uint64_t expected = 0;
    while (!state.compare_exchange_weak(expected, wanted, std::memory_order_acq_rel)) {
        if (!closing(expected) && descriptorIn(expected) >= 0) closeQuietly();
        // Calls that a close cut short are still leaving: the old number is
        // not free until they have.
        std::this_thread::yield();
        expected = 0;
    }
}

void Socket::endCall() const noexcept {
    std::uint64_t left = state.fetch_sub(ONE_CALL, std::memory_order_acq_rel) - ONE_CALL;
    // The last call out of a closing socket releases the number, unless a
    // call that entered meanwhile (and will leave at once) does it instead.
    if (closing(left) && !callsInFlight(left) &&
        state.compare_exchange_strong(left, 0, std::memory_order_acq_rel)) {
        closeDescriptor(descriptorIn(left));
    }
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
    adopt(created);
    protocol = kind;
    applyTimeouts(created);
}

void Socket::bind(const Address& local) {
    const sockaddr_in address = local;
    const Call call(*this, "bind");
    if (protocol == TCP) {
        const int on = 1;
        ::setsockopt(call.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(call.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        call.fail(errno, local);
}

void Socket::listen(int backlog) {
    const Call call(*this, "listen");
    if (::listen(call.fd(), backlog) != 0) call.fail(errno);
}

int Socket::accept(Address& peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const Call call(*this, "accept");
    const int accepted = restartOnSignal([&] {
        return ::accept4(call.fd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    });
    if (accepted < 0) call.fail(errno);
    disableNagle(accepted);
    peer = address;
    return accepted;
}

Socket Socket::acceptSocket(Address& peer) { return Socket(accept(peer)); }

void Socket::connect(const Address& remote) { connect(remote, std::chrono::milliseconds(0)); }

void Socket::connect(const Address& remote, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) fail("connect", EINVAL);
    const bool limited = timeout.count() > 0;
    const sockaddr_in address = remote;
    const Call call(*this, "connect");
    if (limited) setBlocking(call.fd(), false);
    int error = 0;
    if (::connect(call.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // EINPROGRESS also when a send time-out cut a blocking connect short.
        if (error == EINTR || error == EINPROGRESS)
            error = finishConnect(call.fd(), limited ? timeout : std::chrono::milliseconds(-1));
    }
    if (limited) setBlocking(call.fd(), true);
    if (error == ETIMEDOUT && limited && !call.cutShort())
        throw Exception("Socket::connect()", timeoutText("connect", timeout, remote), ETIMEDOUT);
    if (error != 0) call.fail(error, remote);
    if (protocol == TCP) disableNagle(call.fd());
}

bool Socket::wait(bool& readable, bool& writable, bool& exceptional, int seconds, int microseconds,
                  int wakeUp) {
    const Call call(*this, "wait");
    // poll() skips a negative descriptor, so "no wake-up" needs no other path.
    pollfd requests[2] = {{call.fd(), 0, 0}, {wakeUp, POLLIN, 0}};
    pollfd& request = requests[0];
    if (readable) request.events |= POLLIN;
    if (writable) request.events |= POLLOUT;
    if (exceptional) request.events |= POLLPRI;
    const bool unlimited = seconds < 0 || microseconds < 0;
    const auto timeout =
        unlimited ? std::chrono::microseconds(-1)
                  : std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
    if (pollFor(requests, 2, timeout) < 0) call.fail(errno);
    call.failIfCutShort();
    if (request.revents & POLLNVAL) call.fail(EBADF);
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
    const char* const bytes = buffer.pointer();
    const std::size_t size = buffer.size();
    const Call call(*this, "send");
    const auto began = sendTimeout.count() > 0 ? Clock::now() : Clock::time_point();
    std::size_t total = 0;
    // A signal that arrives after part of the bytes went out ends send() with
    // that part, SA_RESTART or not: go on with the rest. So does the send
    // time-out, which then holds for the whole send.
    do {
        const ssize_t sent = restartOnSignal(
            [&] { return ::send(call.fd(), bytes + total, size - total, flags | MSG_NOSIGNAL); });
        if (sent < 0) {
            const int error = errno;
            if (total > 0 && wouldBlock(error) && sendTimeout.count() == 0) break;
            call.failTransfer(error, flags, sendTimeout, "send");
        }
        if (sent == 0) break;
        total += static_cast<std::size_t>(sent);
        if (total < size && sendTimeout.count() > 0 && Clock::now() - began >= sendTimeout)
            call.failTransfer(EAGAIN, flags, sendTimeout, "send");
    } while (total < size && (flags & MSG_DONTWAIT) == 0);
    return static_cast<int>(total);
}

// The buffer's protocol: prepare, receive at most size() bytes, update. A
// failed receive still completes it, with update(0), before it throws.
template <typename Receive>
int Socket::receiveInto(Buffer& buffer, const char* operation, int flags, Receive&& receive) {
    buffer.prepare();
    const Call call(*this, operation, std::nothrow);
    ssize_t received = -1;
    int error = EBADF;
    if (call.fd() >= 0) {
        char* const area = buffer.pointer();
        const unsigned int size = buffer.size();
        received = restartOnSignal([&] { return receive(call.fd(), area, size); });
        error = errno;
        if (received == 0 && call.cutShort()) {  // not the peer's end but a close
            received = -1;
            error = EBADF;
        }
    }
    buffer.update(received > 0 ? static_cast<unsigned int>(received) : 0u);
    if (received < 0) call.failTransfer(error, flags, receiveTimeout, "receive");
    return static_cast<int>(received);
}

int Socket::recv(Buffer& buffer, int flags) {
    return receiveInto(buffer, "recv", flags, [&](int descriptor, char* area, unsigned int size) {
        return ::recv(descriptor, area, size, flags);
    });
}

int Socket::sendto(const Address& to, const Buffer& buffer, int flags) {
    const sockaddr_in address = to;
    const Call call(*this, "sendto");
    const ssize_t sent = restartOnSignal([&] {
        return ::sendto(call.fd(), buffer.pointer(), buffer.size(), flags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
    });
    if (sent < 0) {
        const int error = errno;
        if (!wouldBlock(error)) call.fail(error, to);
        call.failTransfer(error, flags, sendTimeout, "send");
    }
    return static_cast<int>(sent);
}

int Socket::recvfrom(Address& from, Buffer& buffer, int flags) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int received =
        receiveInto(buffer, "recvfrom", flags, [&](int descriptor, char* area, unsigned int size) {
            return ::recvfrom(descriptor, area, size, flags, reinterpret_cast<sockaddr*>(&address),
                              &length);
        });
    from = address;
    return received;
}

void Socket::close() {
    if (const int error = closeQuietly()) fail("close", error);
}

int Socket::closeQuietly() noexcept {
    std::uint64_t current = state.load(std::memory_order_acquire);
    for (;;) {
        if (descriptorIn(current) < 0 || closing(current)) return 0;
        if (!callsInFlight(current)) {
            if (state.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) {
                return closeDescriptor(descriptorIn(current));
            }
        } else if (state.compare_exchange_weak(current, (current | CLOSING) + ONE_CALL,
                                               std::memory_order_acq_rel)) {
            // Counted as a call itself, so the number cannot be released (and
            // reused) before the shutdown has woken the calls in flight.
            ::shutdown(descriptorIn(current), SHUT_RDWR);
            endCall();
            return 0;
        }
    }
}

int Socket::release() noexcept {
    std::uint64_t current = state.load(std::memory_order_acquire);
    for (;;) {
        if (descriptorIn(current) < 0 || closing(current)) return -1;
        if (callsInFlight(current)) {
            std::this_thread::yield();
            current = state.load(std::memory_order_acquire);
        } else if (state.compare_exchange_weak(current, 0, std::memory_order_acq_rel)) {
            return descriptorIn(current);
        }
    }
}

Address Socket::getsockname() const {
    const Call call(*this, "getsockname");
    return endpoint("getsockname", call.fd(), ::getsockname);
}

Address Socket::getpeername() const {
    const Call call(*this, "getpeername");
    return endpoint("getpeername", call.fd(), ::getpeername);
}

namespace {

void setTimeout(int descriptor, int option, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timeval limit{static_cast<time_t>(seconds.count()),
                        static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
    if (::setsockopt(descriptor, SOL_SOCKET, option, &limit, sizeof limit) != 0)
        fail(option == SO_RCVTIMEO ? "setReceiveTimeout" : "setSendTimeout", errno);
}

}  // namespace

void Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) fail("setReceiveTimeout", EINVAL);
    receiveTimeout = timeout;
    const Call call(*this, "setReceiveTimeout", std::nothrow);
    if (call.fd() >= 0) setTimeout(call.fd(), SO_RCVTIMEO, timeout);
}

void Socket::setSendTimeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) fail("setSendTimeout", EINVAL);
    sendTimeout = timeout;
    const Call call(*this, "setSendTimeout", std::nothrow);
    if (call.fd() >= 0) setTimeout(call.fd(), SO_SNDTIMEO, timeout);
}

void Socket::applyTimeouts(int descriptor) const {
    if (receiveTimeout.count() > 0) setTimeout(descriptor, SO_RCVTIMEO, receiveTimeout);
    if (sendTimeout.count() > 0) setTimeout(descriptor, SO_SNDTIMEO, sendTimeout);
}

bool Socket::isOpen() const noexcept { return fd() >= 0; }

int Socket::fd() const noexcept {
    const std::uint64_t current = state.load(std::memory_order_acquire);
    return closing(current) ? -1 : descriptorIn(current);
}

WakeUpEvent::~WakeUpEvent() {
    const int open = fd();
    if (open >= 0) closeDescriptor(open);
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
