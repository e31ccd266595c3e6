#pragma once

#include <chrono>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

/// One UDP endpoint bound to a local port on all interfaces. Every operation is
/// one socket call and throws Vantrel::Exception from the socket; the byte
/// counts are not reported, so a caller learns what arrived from the buffer.
/// Not copyable; destroying the node closes its socket.
///
/// Thread safety: close() may be called from any thread while other threads
/// are inside calls on the node; those calls end at once (throwing EBADF when
/// they moved no data) and no datagram of theirs leaves through a socket opened
/// later. One thread may send while another receives; open() is for one thread
/// at a time.
class VANTREL_EXPORT UDPNode {
public:
    UDPNode() noexcept = default;
    UDPNode(const UDPNode&) = delete;
    UDPNode& operator=(const UDPNode&) = delete;

    /// Opens a datagram socket bound to port (0: any free port) on all
    /// interfaces. When binding fails the socket stays open until close().
    void open(unsigned short port);
    /// Closes the socket; calls in flight on other threads end at once.
    void close();
    /// Sends one datagram holding the buffer's bytes.
    void sendto(const Address& to, const Buffer& data);
    /// Receives one datagram into the buffer and its sender's endpoint.
    void receivefrom(Address& from, Buffer& data);
    /// The longest a receive or a send may wait (zero, the default: no limit),
    /// also for sockets opened later. A call that runs out of time throws
    /// ETIMEDOUT; the node stays usable.
    void setReceiveTimeout(std::chrono::milliseconds timeout) { socket.setReceiveTimeout(timeout); }
    /// The same for sends; see setReceiveTimeout().
    void setSendTimeout(std::chrono::milliseconds timeout) { socket.setSendTimeout(timeout); }
    /// The local endpoint.
    Address getAddress();

private:
    Socket socket;
};

}  // namespace Vantrel
