#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

/// One IPv4 socket descriptor, owned: destroying an open socket closes it, and
/// a socket cannot be copied (it can be moved). Every failure throws
/// Vantrel::Exception with the method "Socket::<operation>()", the system's
/// error text as message (followed by the endpoint, where one is involved) and
/// errno as code; nothing keeps a "last error" in the object.
///
/// Calls interrupted by a signal are resumed, also a send that a signal cut
/// short after part of its bytes: a stream send returns once every byte has
/// gone out. Descriptors are close-on-exec, and sends never raise SIGPIPE.
/// Connected TCP sockets have Nagle's algorithm off: each send goes out at once.
///
/// Thread safety: close() may be called from any thread while other threads
/// are inside calls on the socket. Those calls then end at once: a call that
/// moved no data throws EBADF, as every call after the close does. The
/// descriptor number is released to the system only when the last call in
/// flight has left, so no call ever reaches a socket opened later under the
/// same number. Other calls on one socket may run concurrently as the system
/// allows (one sender and one receiver, say), but open(), bind(), listen(),
/// moves and release() are for one thread at a time.
class VANTREL_EXPORT Socket {
public:
    /// The kind of socket open() creates.
    enum Protocol {
        TCP = 1,  ///< a stream socket
        UDP = 2   ///< a datagram socket
    };

    /// An unopened socket.
    Socket() noexcept = default;
    /// Takes over a connected descriptor (as returned by accept()).
    explicit Socket(int descriptor) noexcept;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    /// Takes over the other's descriptor, leaving the other unopened. No call
    /// may be in flight on the other.
    Socket(Socket&& other) noexcept;
    /// Closes the descriptor held (ignoring errors) and takes over the other's,
    /// which is left unopened.
    Socket& operator=(Socket&& other) noexcept;

    /// Creates a stream (TCP) or datagram (UDP) socket, closing any descriptor
    /// held before.
    void open(Protocol protocol);
    /// Binds to the address's first IP and port. A TCP socket may rebind a
    /// port at once after its last user closed it (SO_REUSEADDR).
    void bind(const Address& local);
    /// Listens for connections, queueing at most about backlog of them.
    void listen(int backlog);
    /// Accepts one connection: returns its descriptor, which the caller owns,
    /// and stores the peer's endpoint.
    int accept(Address& peer);
    /// The same, with the connection handed out as an owned socket.
    Socket acceptSocket(Address& peer);
    /// Connects to the remote endpoint, waiting as long as it takes.
    void connect(const Address& remote);
    /// The same, giving up after the time-out (zero: no limit) with ETIMEDOUT.
    void connect(const Address& remote, std::chrono::milliseconds timeout);
    /// Waits until the socket is ready for one of the conditions asked for
    /// (readable, writable, exceptional) or the time-out passes; a negative
    /// time-out waits without limit. Each flag is left true only if its
    /// condition is ready; returns whether any is. An error or hang-up on the
    /// socket counts as readable, so that the next receive reports it. When
    /// the wake-up descriptor (-1 for none) becomes readable, the wait ends at
    /// once and returns false with every flag cleared.
    bool wait(bool& readable, bool& writable, bool& exceptional, int seconds, int microseconds,
              int wakeUp = -1);
    /// Sends the buffer's bytes and returns the count. On a stream socket it
    /// returns only when all of them have gone out, resuming after signals;
    /// with MSG_DONTWAIT, or when a resumed send would block (a non-blocking
    /// descriptor, a send time-out), it returns the count sent so far.
    int send(const Buffer& buffer, int flags);
    /// One receive into the buffer (prepare, receive, update); returns the
    /// count, 0 at the end of a stream. A failed receive still completes the
    /// buffer's protocol, with update(0), before throwing.
    int recv(Buffer& buffer, int flags);
    /// One datagram to the address; returns the count sent.
    int sendto(const Address& to, const Buffer& buffer, int flags);
    /// One datagram into the buffer, its sender into the address.
    int recvfrom(Address& from, Buffer& buffer, int flags);
    /// Releases the descriptor; closing an unopened or closed socket does
    /// nothing. Safe from any thread: calls in flight are woken (the socket is
    /// shut down for both directions) and the number is released when the
    /// last of them has left. Errors of a release so deferred are not reported.
    void close();
    /// Gives up the descriptor without closing it and returns it (-1 when
    /// unopened or being closed); the socket is left unopened. Waits for calls
    /// in flight to leave.
    int release() noexcept;
    /// The local endpoint.
    Address getsockname() const;
    /// The remote endpoint of a connected socket.
    Address getpeername() const;

    /// The longest a receive or a send may wait (zero, the default: no limit),
    /// for this descriptor and those opened later. A call that runs out of
    /// time throws ETIMEDOUT with a message naming the call, the time and the
    /// endpoint; the socket stays usable. Throws EINVAL for a negative time.
    void setReceiveTimeout(std::chrono::milliseconds timeout);
    /// The same for sends; see setReceiveTimeout().
    void setSendTimeout(std::chrono::milliseconds timeout);

    /// Whether the socket holds a descriptor that no close has begun to release.
    bool isOpen() const noexcept;
    /// The descriptor, or -1 when unopened or being closed.
    int fd() const noexcept;

private:
    class Call;

    /// Installs a descriptor in an unopened socket, first waiting for calls on
    /// an earlier descriptor that a close cut short to leave.
    void adopt(int descriptor) noexcept;
    /// Ends a call; the last call to leave a closing socket releases it.
    void endCall() const noexcept;
    /// close() that returns the system's error instead of throwing it.
    int closeQuietly() noexcept;
    /// Gives a new descriptor the time-outs set on the socket.
    void applyTimeouts(int descriptor) const;
    /// Receives through the buffer's protocol with the given system call.
    template <typename Receive>
    int receiveInto(Buffer& buffer, const char* operation, int flags, Receive&& receive);

    /// The descriptor (plus one, so that 0 is "none") in the low 32 bits, a
    /// closing flag above it, and the number of calls in flight above that: one
    /// word, so that a call takes the descriptor and counts itself at once.
    mutable std::atomic<std::uint64_t> state{0};
    Protocol protocol = TCP;
    std::chrono::milliseconds receiveTimeout{0};
    std::chrono::milliseconds sendTimeout{0};
};

/// An event that one thread signals to end another thread's Socket::wait()
/// early: it stays signalled until reset(). Owned like a socket.
class VANTREL_EXPORT WakeUpEvent {
public:
    WakeUpEvent() noexcept = default;
    ~WakeUpEvent();
    WakeUpEvent(const WakeUpEvent&) = delete;
    WakeUpEvent& operator=(const WakeUpEvent&) = delete;

    /// Creates the event on first use, and clears it. Throws Vantrel::Exception
    /// "Socket::open()" when no descriptor is to be had.
    void reset();
    /// Safe from any thread; does nothing before the first reset().
    void signal() noexcept;
    /// The descriptor to hand to Socket::wait(), or -1.
    int fd() const noexcept { return descriptor.load(); }

private:
    std::atomic<int> descriptor{-1};
};

}  // namespace Vantrel
