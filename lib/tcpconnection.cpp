/*
 * Sends and receives over a TCP connection's socket, either as single calls or as loops that move
 * a whole buffer. The loops call send or receive again and again on a ByteRange window over the
 * part not yet sent or filled. When a call fails with EAGAIN or EWOULDBLOCK, the loop blocks until
 * the socket is ready and then tries again. receiveAll prepares the ByteBuffer first and calls
 * update with the received count whether it returns or throws.
 */
#include "vantrel/tcpconnection.h"

#include <sys/socket.h>

#include <cerrno>

#include "vantrel/exception.h"

namespace Vantrel {

namespace {

// A window onto part of another buffer's bytes, for transfers that take
// several calls.
class ByteRange : public Buffer {
public:
    // The range owns nothing: the wrapped memory must outlive it. Its prepare and update are
    // no-ops, so received bytes land directly in that memory.
    ByteRange(char* bytes, std::size_t size) noexcept : bytes(bytes), length(size) {}
    char* pointer() noexcept override { return bytes; }
    const char* pointer() const noexcept override { return bytes; }
    unsigned int size() const noexcept override { return static_cast<unsigned int>(length); }
    void prepare() noexcept override {}
    void update(unsigned int) noexcept override {}

private:
    char* bytes;
    std::size_t length;
};

bool wouldBlock(const Exception& e) { return e.getCode() == EAGAIN || e.getCode() == EWOULDBLOCK; }

}  // namespace

void TCPConnection::disconnect() {
    socket.close();
    connected = false;
}

int TCPConnection::send(const Buffer& buffer) { return socket.send(buffer, flags); }

int TCPConnection::receive(Buffer& buffer) { return socket.recv(buffer, flags); }

std::size_t TCPConnection::sendAll(const Buffer& data) {
    // The bytes are only read: the window is never written through.
    char* const bytes = const_cast<char*>(data.pointer());
    const std::size_t size = data.size();
    std::size_t total = 0;
    // Each pass sends only the tail not yet sent. For example, with size 10 and a first send of 4,
    // the next window starts at bytes+4 with length 6.
    while (total < size) {
        try {
            total += static_cast<std::size_t>(send(ByteRange(bytes + total, size - total)));
        } catch (const Exception& e) {
            if (!wouldBlock(e)) throw;
        }
        if (total < size) awaitReady(false);  // the flags asked not to wait
    }
    return total;
}

std::size_t TCPConnection::receiveAll(ByteBuffer& data) {
    data.prepare();
    char* const area = data.pointer();
    const std::size_t capacity = data.size();
    std::size_t total = 0;
    try {
        while (total < capacity) {
            ByteRange rest(area + total, capacity - total);
            int count = 0;
            try {
                count = receive(rest);
            } catch (const Exception& e) {
                if (!wouldBlock(e)) throw;
                awaitReady(true);  // the flags asked not to wait
                continue;
            }
            // A count of zero ends the loop early, so the returned total can be below the buffer's
            // size.
            if (count == 0) break;
            total += static_cast<std::size_t>(count);
        }
    } catch (...) {
        data.update(static_cast<unsigned int>(total));
        throw;
    }
    data.update(static_cast<unsigned int>(total));
    return total;
}

void TCPConnection::awaitReady(bool toReceive) {
    // A timeout of -1 seconds and -1 microseconds blocks until the socket is writable (sending) or
    // readable (receiving).
    bool readable = toReceive, writable = !toReceive, exceptional = false;
    socket.wait(readable, writable, exceptional, -1, -1);
}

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
