#pragma once

#include <atomic>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/socket.h"
#include "vantrel/tcpconnection.h"

namespace Vantrel {

/// A listening TCP socket on one port of all interfaces that accepts clients
/// one at a time. Operations throw Vantrel::Exception from the socket. Not
/// copyable; destroying the server closes its listening socket.
///
/// Thread safety: stop(), interrupt() and getAddress() may be called from any
/// thread while another thread waits or accepts; stop() then ends that wait or
/// accept at once with EBADF. start() is for one thread at a time.
class VANTREL_EXPORT TCPServer {
public:
    TCPServer() noexcept = default;
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    /// Opens, binds to port (0: any free port, see getAddress()) on all
    /// interfaces and listens. Closes the socket of an earlier start() first,
    /// so a server restarts on its own port. When binding or listening fails
    /// the socket stays open until stop().
    void start(unsigned short port, int backlog);
    /// Waits at most the given time for a client; true when one is waiting.
    /// Throws EINVAL ("TCPServer::wait4Connection()") when the socket is open
    /// but not listening (start() failed), EBADF when it is not open.
    bool wait4Connection(int seconds, int microseconds);
    /// Makes a wait4Connection() under way, and every later one, return false
    /// at once, until the next start(). Safe to call from any thread; the
    /// listening socket itself is not touched.
    void interrupt() noexcept { wakeUp.signal(); }
    /// Accepts one client and stores its endpoint in peer. The returned
    /// connection is the caller's: it outlives the server and must be deleted.
    TCPConnection* getConnection(Address& peer);
    /// Closes the listening socket; accepted connections are not touched.
    void stop();
    /// The local endpoint of the listening socket.
    Address getAddress();

private:
    Socket socket;
    WakeUpEvent wakeUp;
    /// Whether socket listens; stop() may come from another thread.
    std::atomic<bool> listening{false};
};

}  // namespace Vantrel
