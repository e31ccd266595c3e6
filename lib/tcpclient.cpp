#include "vantrel/tcpclient.h"

namespace Vantrel {

void TCPClient::connect(const Address& remote) { connect(remote, std::chrono::milliseconds(0)); }

void TCPClient::connect(const Address& remote, std::chrono::milliseconds timeout) {
    socket.open(Socket::TCP);
    socket.connect(remote, timeout);
    setConnected(true);
    // A disconnect() from another thread may have closed the socket meanwhile;
    // it marks the connection unconnected only after closing it.
    if (!socket.isOpen()) setConnected(false);
}

Address TCPClient::getOwnAddress() { return socket.getsockname(); }

}  // namespace Vantrel
