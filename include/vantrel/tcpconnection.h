#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "vantrel/address.h"
#include "vantrel/export.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"

namespace Vantrel {

/// One connected TCP byte stream: an accepted connection (from
/// TCPServer::getConnection) or, through TCPClient, an outgoing one. Each
/// transfer is one socket operation whose count is handed back unchanged: a
/// send goes out whole (resumed after signals), a receive takes what one
/// receive call delivers; no retries, no framing beyond the zero byte that ends
/// a text. Operations that can fail throw Vantrel::Exception from the
/// socket. Not copyable: the connection owns its socket, and destroying it
/// closes the socket.
///
/// Thread safety: disconnect() and isConnected() may be called from any thread
/// while another thread is inside a call on the connection; the calls in flight
/// then end at once (those that moved no data throw EBADF) and no byte of
/// theirs reaches any other socket. Otherwise one connection is for one thread
/// at a time.
class VANTREL_EXPORT TCPConnection {
public:
    /// Unconnected, with an unopened socket.
    TCPConnection() noexcept = default;
    /// Takes over a connected descriptor; isConnected() is true.
    explicit TCPConnection(int descriptor) noexcept : socket(descriptor), connected(true) {}
    /// Takes over a connected socket; isConnected() is true.
    explicit TCPConnection(Socket&& connectedSocket) noexcept
        : socket(std::move(connectedSocket)), connected(true) {}
    virtual ~TCPConnection() = default;
    TCPConnection(const TCPConnection&) = delete;
    TCPConnection& operator=(const TCPConnection&) = delete;

    /// Closes the socket and marks the connection unconnected; calls in flight
    /// on other threads end at once.
    virtual void disconnect();
    /// Sends the buffer's bytes, all of them (also when signals interrupt the
    /// send), and returns the count. With MSG_DONTWAIT in the flags it sends
    /// what fits at once; sendAll() always sends everything.
    virtual int send(const Buffer& buffer);
    /// One receive into the buffer; returns the count, 0 when the peer has
    /// closed its end. It takes what has arrived, perhaps less than the buffer
    /// holds; receiveAll() fills the buffer.
    virtual int receive(Buffer& buffer);
    /// Sends every byte of the buffer, as many sends as it takes (waiting for
    /// room even with MSG_DONTWAIT in the flags), and returns the count.
    std::size_t sendAll(const Buffer& data);
    /// Receives until the buffer's whole capacity is filled, or the peer ends
    /// the stream first; returns the count. On failure the buffer keeps what
    /// had arrived before it.
    std::size_t receiveAll(ByteBuffer& data);
    /// Sends the text followed by one zero byte, as one send. Chains.
    virtual TCPConnection& operator<<(const std::string& text);
    /// One receive of at most 4096 bytes; the text becomes the bytes up to the
    /// first zero byte (empty when the peer has closed: use receive() and its
    /// count to tell that from an empty text). Bytes after that zero byte in
    /// the same receive are dropped. On failure the text is unchanged.
    virtual void operator>>(std::string& text);
    /// The peer's endpoint.
    virtual Address getConnectedAddress();
    /// A report only: transfers never consult it.
    virtual bool isConnected() noexcept { return connected; }

    /// Sets what isConnected() reports; transfers never consult it.
    void setConnected(bool state) noexcept { connected = state; }
    /// The longest a receive or a send may wait (zero, the default: no limit).
    /// A call that runs out of time throws ETIMEDOUT, naming what timed out and
    /// the peer; the connection stays usable (a receive can be tried again).
    /// Set on a TCPClient, they hold for every connection it makes.
    void setReceiveTimeout(std::chrono::milliseconds timeout) { socket.setReceiveTimeout(timeout); }
    /// The same for sends; see setReceiveTimeout().
    void setSendTimeout(std::chrono::milliseconds timeout) { socket.setSendTimeout(timeout); }
    /// The flags word handed to every later send and receive (MSG_* values).
    void setFlags(int value) noexcept { flags = value; }

protected:
    /// The connection's socket, owned; subclasses open and connect it.
    Socket socket;

private:
    /// Waits without limit until the socket can receive (or send) again.
    void awaitReady(bool toReceive);
    int flags = 0;
    std::atomic<bool> connected{false};
};

}  // namespace Vantrel
