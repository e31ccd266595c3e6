/*
 * Splits a TCP byte stream into NUL-terminated texts. read() searches the area between begin and
 * end for a zero byte, resuming at scanned so that no byte is searched twice. When there is no
 * zero, it calls receiveMore(), which reclaims or grows the area and lets connection.receive()
 * fill the free tail through an Area. Too long texts, and streams that end inside a text, throw.
 */
#include "vantrel/textreader.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "vantrel/exception.h"

namespace Vantrel {

namespace {

constexpr std::size_t INITIAL_AREA = std::size_t{64} * 1024;

}  // namespace

// The free part of the reader's area, as the buffer a receive fills.
class TextReader::Area : public Buffer {
public:
    explicit Area(TextReader& reader) noexcept : reader(reader) {}
    char* pointer() noexcept override { return &reader.area[reader.end]; }
    const char* pointer() const noexcept override { return &reader.area[reader.end]; }
    unsigned int size() const noexcept override {
        return static_cast<unsigned int>(reader.area.size() - reader.end);
    }
    void prepare() noexcept override {}
    void update(unsigned int received) noexcept override { reader.end += received; }

private:
    TextReader& reader;
};

TextReader::TextReader(TCPConnection& connection, std::size_t maxLength)
    : connection(connection), maxLength(maxLength) {}

bool TextReader::read(std::string& text) {
    for (;;) {
        const char* const start = area.data() + begin;
        // scanned counts the bytes after begin already known to hold no zero, so a text split over
        // many receives is searched once.
        if (const void* zero = std::memchr(start + scanned, '\0', end - begin - scanned)) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(zero) - start);
            if (length > maxLength) tooLong();
            text.assign(start, length);
            begin += length + 1;
            scanned = 0;
            return true;
        }
        scanned = end - begin;
        // Checked before receiving more, so an unterminated text stops the area growing once it
        // passes maxLength.
        if (scanned > maxLength) tooLong();
        if (!receiveMore()) {
            // A stream that closes between texts yields false; one that closes with bytes pending
            // is a protocol error.
            if (scanned == 0) return false;
            throw Exception("TextReader::read()", "the stream ended inside a text", EPROTO);
        }
    }
}

bool TextReader::receiveMore() {
    if (begin == end) {
        begin = end = 0;
    } else if (end == area.size() && begin > 0) {  // move the unread bytes to the front
        std::memmove(&area[0], &area[begin], end - begin);
        end -= begin;
        begin = 0;
    }
    // Grows only when unread bytes fill the whole area even after compaction: an empty area
    // becomes 64 KiB, and a full 64 KiB area becomes 128 KiB.
    if (end == area.size()) area.resize(area.empty() ? INITIAL_AREA : area.size() * 2);
    Area room(*this);
    return connection.receive(room) > 0;
}

void TextReader::tooLong() const {
    throw Exception("TextReader::read()",
                    "text longer than " + std::to_string(maxLength) + " bytes", EMSGSIZE);
}

}  // namespace Vantrel
