/*
 * Thin UDP wrapper: open() binds to Address::ANY_IP and the given port, and sendto and receivefrom
 * pass each buffer to the socket with flags 0.
 */
#include "vantrel/udpnode.h"

namespace Vantrel {

void UDPNode::open(unsigned short port) {
    socket.open(Socket::UDP);
    socket.bind(Address(Address::ANY_IP, port, false));
}

void UDPNode::close() { socket.close(); }

void UDPNode::sendto(const Address& to, const Buffer& data) { socket.sendto(to, data, 0); }

void UDPNode::receivefrom(Address& from, Buffer& data) { socket.recvfrom(from, data, 0); }

Address UDPNode::getAddress() { return socket.getsockname(); }

}  // namespace Vantrel
