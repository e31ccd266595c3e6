#include "vantrel/tcpclient.h"

namespace Vantrel {

void TCPClient::connect(const Address& remote) {
    socket.open(Socket::TCP);
    socket.connect(remote);
    setConnected(true);
}

Address TCPClient::getOwnAddress() { return socket.getsockname(); }

}  // namespace Vantrel
