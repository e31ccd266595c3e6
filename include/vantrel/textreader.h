#pragma once

#include <cstddef>
#include <string>

#include "vantrel/export.h"
#include "vantrel/tcpconnection.h"

namespace Vantrel {

/// Reads the zero-terminated texts that a peer sends with operator<< (or any
/// sender that ends each text with one zero byte), without losing any: however
/// the stream splits or joins them, each read() yields the next whole text.
/// Unlike operator>>, which takes one receive and drops what follows the first
/// text, it keeps what it has received beyond a text for the next read(). It
/// receives into an area of its own that grows only for long texts.
///
/// The connection must outlive the reader, and its bytes must not be received
/// by anything else meanwhile. One reader is for one thread at a time.
class VANTREL_EXPORT TextReader {
public:
    /// Reads from the connection texts of at most maxLength bytes (without
    /// their zero byte).
    explicit TextReader(TCPConnection& connection, std::size_t maxLength = 1 << 20);
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    /// Replaces the text with the next whole text and returns true, or returns
    /// false at the end of the stream (the text is then unchanged). Throws
    /// Vantrel::Exception from the connection; with code EMSGSIZE as soon as
    /// more than maxLength bytes have arrived without a zero byte; and with
    /// code EPROTO when the stream ends inside a text.
    bool read(std::string& text);

private:
    class Area;

    /// Receives more bytes behind those held; false at the end of the stream.
    bool receiveMore();
    [[noreturn]] void tooLong() const;

    TCPConnection& connection;
    std::size_t maxLength;
    std::string area;         // received bytes; those in [begin, end) not yet read
    std::size_t begin = 0;    // where the next text starts
    std::size_t scanned = 0;  // bytes from begin known to hold no zero
    std::size_t end = 0;      // where the received bytes end
};

}  // namespace Vantrel
