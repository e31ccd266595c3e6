#pragma once

#include <string>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

// One connected TCP byte stream: an accepted connection (from
// TCPServer::getConnection) or, through TCPClient, an outgoing one. Each
// transfer is exactly one socket call whose count is handed back unchanged:
// no retries, no loops for partial transfers, no framing beyond the zero byte
// that ends a text. Operations that can fail throw Vantrel::Exception from the
// socket. Not copyable: the connection owns its socket, and destroying it
// closes the socket.
class VANTREL_EXPORT TCPConnection {
public:
    // Unconnected, with an unopened socket.
    TCPConnection() noexcept = default;
    // Takes over a connected descriptor; isConnected() is true.
    explicit TCPConnection(int descriptor) noexcept : socket(descriptor), connected(true) {}
    virtual ~TCPConnection() = default;
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    // Closes the socket and marks the connection unconnected.
    virtual void disconnect();
    // One send of the buffer's bytes; returns the count sent.
    virtual int send(const Buffer& buffer);
    // One receive into the buffer; returns the count, 0 when the peer has
    // closed its end.
    virtual int receive(Buffer& buffer);
    // Sends the text followed by one zero byte, in one send. Chains.
    virtual TCPConnection& operator<<(const std::string& text);
    // One receive of at most 4096 bytes; the text becomes the bytes up to the
    // first zero byte (empty when the peer has closed: use receive() and its
    // count to tell that from an empty text). Bytes after that zero byte in
    // the same receive are dropped. On failure the text is unchanged.
    virtual void operator>>(std::string& text);
    // The peer's endpoint.
    virtual Address getConnectedAddress();
    // A report only: transfers never consult it.
    virtual bool isConnected() noexcept { return connected; }

    void setConnected(bool state) noexcept { connected = state; }
    // The flags word handed to every later send and receive (MSG_* values).
    void setFlags(int value) noexcept { flags = value; }

protected:
    Socket socket;

private:
    int flags = 0;
    bool connected = false;
};

}  // namespace Vantrel
