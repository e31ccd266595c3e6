#include "vantrel/tcpconnection.h"

namespace Vantrel {

void TCPConnection::disconnect() {
    socket.close();
    connected = false;
}

int TCPConnection::send(const Buffer& buffer) { return socket.send(buffer, flags); }

int TCPConnection::receive(Buffer& buffer) { return socket.recv(buffer, flags); }

TCPConnection& TCPConnection::operator<<(const std::string& text) {
    const StringBuffer buffer(text);
    send(buffer);
    return *this;
}

void TCPConnection::operator>>(std::string& text) {
    StringBuffer buffer(StringBuffer::DEFAULT_CAPACITY);
    receive(buffer);
    text = static_cast<std::string&>(buffer);
}

Address TCPConnection::getConnectedAddress() { return socket.getpeername(); }

}  // namespace Vantrel
