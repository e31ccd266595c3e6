#include "vantrel/tcpserver.h"

#include <utility>

#include "vantrel/exception.h"

namespace Vantrel {

void TCPServer::start(unsigned short port, int backlog) {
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
}

bool TCPServer::wait4Connection(int seconds, int microseconds) {
    bool readable = true, writable = false, exceptional = false;
    return socket.wait(readable, writable, exceptional, seconds, microseconds, wakeUp.fd());
}

TCPConnection* TCPServer::getConnection(Address& peer) {
    // The object is allocated before the client is accepted, so a failed
    // allocation leaves the client queued rather than lost.
    return new TCPConnection(socket.acceptSocket(peer));
}

void TCPServer::stop() { socket.close(); }

Address TCPServer::getAddress() { return socket.getsockname(); }

}  // namespace Vantrel
