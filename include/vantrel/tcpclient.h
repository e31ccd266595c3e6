#pragma once

#include <chrono>

#include "vantrel/export.h"
#include "vantrel/tcpconnection.h"

namespace Vantrel {

/// A TCPConnection that makes its own outgoing connection.
class VANTREL_EXPORT TCPClient : public TCPConnection {
public:
    TCPClient() noexcept = default;
    ~TCPClient() override = default;

    /// Opens a new stream socket (closing any held before) and connects it.
    /// Throws Vantrel::Exception "Socket::connect()" when the connection is
    /// refused; isConnected() then stays false and the socket stays open until
    /// disconnect() or destruction.
    virtual void connect(const Address& remote);
    /// The same, giving up when no connection is made within the time-out
    /// (zero: no limit): throws ETIMEDOUT naming the endpoint. The socket then
    /// stays open until disconnect(), as after a refusal.
    void connect(const Address& remote, std::chrono::milliseconds timeout);
    /// The local endpoint of the connection.
    virtual Address getOwnAddress();
};

}  // namespace Vantrel
