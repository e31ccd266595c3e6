#pragma once

#include <atomic>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

// One IPv4 socket descriptor, owned: destroying an open socket closes it, and
// a socket cannot be copied. Every failure throws Vantrel::Exception with the
// method "Socket::<operation>()", the system's error text as message (followed
// by the endpoint, where one is involved) and errno as code; nothing keeps a
// "last error" in the object.
//
// Calls interrupted by a signal are resumed, descriptors are close-on-exec,
// and sends never raise SIGPIPE. Connected TCP sockets have Nagle's algorithm
// off: each send goes out at once.
class VANTREL_EXPORT Socket {
public:
    enum Protocol { TCP = 1, UDP = 2 };

    // An unopened socket.
    Socket() noexcept = default;
    // Takes over a connected descriptor (as returned by accept()).
    explicit Socket(int descriptor) noexcept : descriptor(descriptor) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Closes the descriptor held (ignoring errors) and takes over the other's,
    // which is left unopened.
    Socket& operator=(Socket&& other) noexcept;

    // Creates a stream (TCP) or datagram (UDP) socket, closing any descriptor
    // held before.
    void open(Protocol protocol);
    // Binds to the address's first IP and port. A TCP socket may rebind a
    // port at once after its last user closed it (SO_REUSEADDR).
    void bind(const Address& local);
    void listen(int backlog);
    // Accepts one connection: returns its descriptor, which the caller owns,
    // and stores the peer's endpoint.
    int accept(Address& peer);
    void connect(const Address& remote);
    // Waits until the socket is ready for one of the conditions asked for
    // (readable, writable, exceptional) or the time-out passes; a negative
    // time-out waits without limit. Each flag is left true only if its
    // condition is ready; returns whether any is. An error or hang-up on the
    // socket counts as readable, so that the next receive reports it. When
    // the wake-up descriptor (-1 for none) becomes readable, the wait ends at
    // once and returns false with every flag cleared.
    bool wait(bool& readable, bool& writable, bool& exceptional, int seconds, int microseconds,
              int wakeUp = -1);
    // One send of the buffer's bytes; returns the count the system sent.
    int send(const Buffer& buffer, int flags);
    // One receive into the buffer (prepare, receive, update); returns the
    // count, 0 at the end of a stream. A failed receive still completes the
    // buffer's protocol, with update(0), before throwing.
    int recv(Buffer& buffer, int flags);
    // One datagram to the address; returns the count sent.
    int sendto(const Address& to, const Buffer& buffer, int flags);
    // One datagram into the buffer, its sender into the address.
    int recvfrom(Address& from, Buffer& buffer, int flags);
    // Releases the descriptor; closing an unopened socket does nothing.
    void close();
    Address getsockname() const;
    Address getpeername() const;

    // The descriptor, or -1 when unopened.
    int fd() const noexcept { return descriptor.load(std::memory_order_relaxed); }

private:
    // Atomic because a server may report its endpoint from one thread while
    // another thread opens or closes its listening socket.
    std::atomic<int> descriptor{-1};
    Protocol protocol = TCP;
};

// An event that one thread signals to end another thread's Socket::wait()
// early: it stays signalled until reset(). Owned like a socket.
class VANTREL_EXPORT WakeUpEvent {
public:
    WakeUpEvent() noexcept = default;
    ~WakeUpEvent();
    WakeUpEvent(const WakeUpEvent&) = delete;
    WakeUpEvent& operator=(const WakeUpEvent&) = delete;

    // Creates the event on first use, and clears it. Throws Vantrel::Exception
    // "Socket::open()" when no descriptor is to be had.
    void reset();
    // Safe from any thread; does nothing before the first reset().
    void signal() noexcept;
    // The descriptor to hand to Socket::wait(), or -1.
    int fd() const noexcept { return descriptor.load(); }

private:
    std::atomic<int> descriptor{-1};
};

}  // namespace Vantrel
