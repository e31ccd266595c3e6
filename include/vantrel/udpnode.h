#pragma once

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

// One UDP endpoint bound to a local port on all interfaces. Every operation is
// one socket call and throws Vantrel::Exception from the socket; the byte
// counts are not reported, so a caller learns what arrived from the buffer.
// Not copyable; destroying the node closes its socket.
class VANTREL_EXPORT UDPNode {
public:
    UDPNode() noexcept = default;
    UDPNode(const UDPNode&) = delete;
    UDPNode& operator=(const UDPNode&) = delete;

    // Opens a datagram socket bound to port (0: any free port) on all
    // interfaces. When binding fails the socket stays open until close().
    void open(unsigned short port);
    void close();
    // Sends one datagram holding the buffer's bytes.
    void sendto(const Address& to, const Buffer& data);
    // Receives one datagram into the buffer and its sender's endpoint.
    void receivefrom(Address& from, Buffer& data);
    // The local endpoint.
    Address getAddress();

private:
    Socket socket;
};

}  // namespace Vantrel
