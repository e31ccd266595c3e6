#include "vantrel/tcpserver.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "vantrel/exception.h"

namespace Vantrel {

void TCPServer::start(unsigned short port, int backlog) {
    // A listening socket of an earlier start() would hold the port: restarting
    // on the same port would fail.
    stop();
    wakeUp.reset();
    // Prepared aside and published only when listening (or failed), so that
    // another thread that learns the port from getAddress() can connect at once.
    Socket fresh;
    fresh.open(Socket::TCP);
    try {
        fresh.bind(Address(Address::ANY_IP, port, false));
        fresh.listen(backlog);
    } catch (const Exception&) {
        socket = std::move(fresh);  // a failed socket stays open until stop()
        throw;
    }
    socket = std::move(fresh);
    listening = true;
}

bool TCPServer::wait4Connection(int seconds, int microseconds) {
    // An open socket that does not listen (its start() failed) polls as hung
    // up, which would pass for a waiting client.
    if (!listening && socket.fd() >= 0) {
        throw Exception("TCPServer::wait4Connection()",
                        std::generic_category().message(EINVAL) + " (not listening)", EINVAL);
    }
    bool readable = true, writable = false, exceptional = false;
    return socket.wait(readable, writable, exceptional, seconds, microseconds, wakeUp.fd());
}

TCPConnection* TCPServer::getConnection(Address& peer) {
    // The object is allocated before the client is accepted, so a failed
    // allocation leaves the client queued rather than lost.
    return new TCPConnection(socket.acceptSocket(peer));
}

void TCPServer::stop() {
    listening = false;
    socket.close();
}

Address TCPServer::getAddress() { return socket.getsockname(); }

}  // namespace Vantrel
