#include "vantrel/tcpserver.h"

namespace Vantrel {

void TCPServer::start(unsigned short port, int backlog) {
    wakeUp.reset();
    socket.open(Socket::TCP);
    socket.bind(Address(Address::ANY_IP, port, false));
    socket.listen(backlog);
}

bool TCPServer::wait4Connection(int seconds, int microseconds) {
    bool readable = true, writable = false, exceptional = false;
    return socket.wait(readable, writable, exceptional, seconds, microseconds, wakeUp.fd());
}

TCPConnection* TCPServer::getConnection(Address& peer) {
    return new TCPConnection(socket.accept(peer));
}

void TCPServer::stop() { socket.close(); }

Address TCPServer::getAddress() { return socket.getsockname(); }

}  // namespace Vantrel
