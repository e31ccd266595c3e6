#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dfa {

// Where the reader's bytes come from: a file descriptor, or memory for tests
// and fuzzing.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `capacity` bytes into `buffer`. Returns the number copied,
    // 0 at the end of the input, or -1 with errno set on failure.
    virtual ssize_t read(char* buffer, std::size_t capacity) = 0;
};

enum class ScanStatus {
    ok,
    end_of_input,  // only whitespace (or a lone sign) was left
    not_a_number,  // a byte other than a digit where a digit must be
    too_large,     // the magnitude exceeds 4294967295
    read_failed,   // the source reported an error; see read_errno()
};

// A decimal number with an optional sign, as formatted stream extraction
// would accept it. Whether a sign or magnitude suits an item is the caller's
// decision.
struct ScannedNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// Splits a byte stream into decimal numbers the way `istream >>` does in the
// C locale, reading it in fixed-size chunks so memory use does not depend on
// the input's size. A number may straddle two chunks.
class NumberReader {
public:
    static constexpr std::uint64_t max_magnitude = 0xFFFFFFFFu;

    NumberReader(ByteSource& source, std::size_t chunk_size);

    // Skips C-locale whitespace, then reads an optional '+' or '-' and the
    // digits that follow, stopping at the first byte that is not a digit.
    ScanStatus scan(ScannedNumber& number) {
        if (!skip_whitespace()) return end_status();
        number.negative = *next_ == '-';
        if (*next_ == '+' || *next_ == '-') {
            ++next_;
            if (next_ == end_ && !refill()) return end_status();
        }
        if (!is_digit(*next_)) return ScanStatus::not_a_number;
        return scan_digits(number.magnitude);
    }

    // The byte that stopped a scan with not_a_number.
    unsigned char current_byte() const { return static_cast<unsigned char>(*next_); }
    int read_errno() const { return read_errno_; }

private:
    static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
    static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    // The buffer always ends in a NUL sentinel, which is neither whitespace
    // nor a digit, so the inner loops test one byte class and nothing else;
    // only when they stop at the sentinel do they check for the chunk's end.
    bool skip_whitespace() {
        for (;;) {
            while (is_space(*next_)) ++next_;
            if (next_ != end_) return true;
            if (!refill()) return false;
        }
    }

    ScanStatus scan_digits(std::uint64_t& magnitude) {
        magnitude = 0;
        for (;;) {
            while (is_digit(*next_)) {
                magnitude = magnitude * 10 + static_cast<unsigned>(*next_ - '0');
                if (magnitude > max_magnitude) return ScanStatus::too_large;
                ++next_;
            }
            if (next_ != end_ || !refill()) break;
        }
        return read_errno_ != 0 ? ScanStatus::read_failed : ScanStatus::ok;
    }

    ScanStatus end_status() const {
        return read_errno_ != 0 ? ScanStatus::read_failed : ScanStatus::end_of_input;
    }

    // Replaces the buffer's contents with the next chunk; false at the end of
    // the input or on a read error.
    bool refill();

    ByteSource& source_;
    std::size_t chunk_size_;
    std::unique_ptr<char[]> buffer_;
    const char* next_;
    const char* end_;
    bool exhausted_ = false;
    int read_errno_ = 0;
};

}  // namespace dfa
