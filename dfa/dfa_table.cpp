#include "dfa_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "number_reader.h"

namespace dfa {

BlockArray::BlockArray(BlockArray&& other) noexcept
    : ints_per_block_(other.ints_per_block_),
      blocks_per_allocation_(other.blocks_per_allocation_),
      blocks_(std::exchange(other.blocks_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BlockArray& BlockArray::operator=(BlockArray&& other) noexcept {
    if (this != &other) {
        free_all();
        ints_per_block_ = other.ints_per_block_;
        blocks_per_allocation_ = other.blocks_per_allocation_;
        blocks_ = std::exchange(other.blocks_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

BlockArray::~BlockArray() { free_all(); }

int* BlockArray::append() {
    if (size_ == capacity_ && !grow()) return nullptr;
    int* block;
    if (size_ % blocks_per_allocation_ != 0) {
        block = blocks_[size_ - 1] + ints_per_block_;  // the next one in the latest allocation
    } else {
        block =
            static_cast<int*>(std::calloc(blocks_per_allocation_ * ints_per_block_, sizeof(int)));
        if (block == nullptr) return nullptr;
    }
    blocks_[size_++] = block;
    return block;
}

int** BlockArray::release() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(blocks_, nullptr);
}

// Doubling keeps the pointer array proportional to the blocks actually read,
// whatever count the file claims.
bool BlockArray::grow() {
    const std::size_t new_capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    if (new_capacity > SIZE_MAX / sizeof(int*)) {
        errno = ENOMEM;
        return false;
    }
    void* grown = std::realloc(blocks_, new_capacity * sizeof(int*));
    if (grown == nullptr) return false;
    blocks_ = static_cast<int**>(grown);
    capacity_ = new_capacity;
    return true;
}

void BlockArray::free_all() {
    // The first block of each allocation is where that allocation starts.
    for (std::size_t i = 0; i < size_; i += blocks_per_allocation_) std::free(blocks_[i]);
    std::free(blocks_);
}

namespace {

constexpr std::uint32_t int_max = INT_MAX;

enum class Item {
    state_count,
    pair_count,
    pair_first,
    pair_second,
    accepting_count,
    accepting_state,
    start_state,
    further_value,
    from_state,
    symbol,
    next_state,
};

// Where an item sits in the file, kept only to name it in a message.
// Records, accepting states, blocks and triples count from 0.
struct Position {
    Item item;
    std::uint32_t index = 0;   // pair record, accepting state or transition block
    std::uint32_t triple = 0;  // triple within a transition block
};

std::string in_triple(Position at, const char* what) {
    return "transition block " + std::to_string(at.index) + ", triple " +
           std::to_string(at.triple) + ": " + what;
}

std::string in_record(Position at, const char* what) {
    return "pair record " + std::to_string(at.index) + ": " + what;
}

std::string describe(Position at) {
    switch (at.item) {
        case Item::state_count:
            return "state count";
        case Item::pair_count:
            return "pair count";
        case Item::pair_first:
            return in_record(at, "first value");
        case Item::pair_second:
            return in_record(at, "second value");
        case Item::accepting_count:
            return "accepting-state count";
        case Item::accepting_state:
            return "accepting state " + std::to_string(at.index);
        case Item::start_state:
            return "start state";
        case Item::further_value:
            return "value after the start state";
        case Item::from_state:
            return in_triple(at, "from-state");
        case Item::symbol:
            return in_triple(at, "symbol");
        case Item::next_state:
            return in_triple(at, "next state");
    }
    return "item";
}

std::string describe_byte(unsigned char byte) {
    char text[16];
    if (byte >= 0x20 && byte < 0x7f) {
        std::snprintf(text, sizeof text, "'%c'", byte);
    } else {
        std::snprintf(text, sizeof text, "byte 0x%02x", byte);
    }
    return text;
}

// Thrown inside the parser only; the load functions turn it into a result.
struct LoadFailure {
    DfaLoadError error;
};

[[noreturn]] void fail(DfaLoadError::Kind kind, int system_errno, std::string message) {
    throw LoadFailure{{kind, system_errno, std::move(message)}};
}

// Reads the items of a table file in order into DfaTables. Every value is
// checked as it is read, so a failure never leaves an unread value in use.
class TableParser {
public:
    TableParser(NumberReader& reader, std::string_view name, int min_states)
        : reader_(reader), name_(name), min_states_(min_states) {}

    DfaTables parse() {
        DfaTables tables;
        tables.state_count = read_count({Item::state_count});
        if (tables.state_count < min_states_) {
            reject({Item::state_count}, std::to_string(tables.state_count) +
                                            " is below the minimum of " +
                                            std::to_string(min_states_));
        }
        read_pairs(tables.pairs);
        tables.accepting_count = read_count({Item::accepting_count});
        // The accepting-state numbers are checked, then dropped: nothing uses them.
        for (int i = 0; i < tables.accepting_count; ++i) {
            read_signed({Item::accepting_state, static_cast<std::uint32_t>(i)});
        }
        tables.start_state = read_signed({Item::start_state});
        read_unsigned({Item::further_value});
        read_blocks(tables.state_count, tables.rows);
        return tables;
    }

private:
    // The pair count is never handed out, so any unsigned value will do; the
    // records are stored as they arrive, so a false count costs nothing.
    void read_pairs(BlockArray& pairs) {
        const std::uint32_t pair_count = read_unsigned({Item::pair_count});
        for (std::uint32_t record = 0; record < pair_count; ++record) {
            const int first = read_signed({Item::pair_first, record});
            const int second = read_signed({Item::pair_second, record});
            int* pair = new_block(pairs);
            pair[0] = first;
            pair[1] = second;
        }
    }

    // Block i fills row i whatever from-state its triples name; a later triple
    // for a symbol overwrites an earlier one.
    void read_blocks(int state_count, BlockArray& rows) {
        for (std::uint32_t block = 0; block < static_cast<std::uint32_t>(state_count); ++block) {
            int* row = new_block(rows);
            for (std::uint32_t triple = 0; triple < symbol_count; ++triple) {
                read_unsigned({Item::from_state, block, triple});
                const std::uint32_t symbol = read_unsigned({Item::symbol, block, triple});
                if (symbol >= symbol_count) {
                    reject({Item::symbol, block, triple},
                           std::to_string(symbol) + " outside 0..255");
                }
                // Stored in an int row as stream extraction leaves it:
                // 4294967295 (or "-1") is -1, 3000000000 is -1294967296.
                row[symbol] = static_cast<int>(read_unsigned({Item::next_state, block, triple}));
            }
        }
    }

    // As `istream >> unsigned` reads: a minus sign negates modulo 2^32
    // ("-1" is 4294967295, "-4294967295" is 1), and only a magnitude above
    // 4294967295 fails.
    std::uint32_t read_unsigned(Position at) {
        ScannedNumber number;
        const ScanStatus status = reader_.scan(number);
        if (status != ScanStatus::ok) reject_unsigned(at, status, number);
        const auto value = static_cast<std::uint32_t>(number.magnitude);
        return number.negative ? 0u - value : value;
    }

    int read_signed(Position at) {
        ScannedNumber number;
        const ScanStatus status = reader_.scan(number);
        const std::uint64_t limit = number.negative ? std::uint64_t{int_max} + 1 : int_max;
        if (status != ScanStatus::ok || number.magnitude > limit) reject_signed(at, status, number);
        const auto value = static_cast<std::int64_t>(number.magnitude);
        return static_cast<int>(number.negative ? -value : value);
    }

    // Counts: unsigned in the file, but handed out as int, so a count that
    // int cannot hold (a negative one reads as such) is refused.
    int read_count(Position at) {
        const std::uint32_t value = read_unsigned(at);
        if (value > int_max)
            reject(at, std::to_string(value) + " is above " + std::to_string(int_max));
        return static_cast<int>(value);
    }

    int* new_block(BlockArray& blocks) {
        int* block = blocks.append();
        if (block == nullptr) {
            const int error = errno;
            fail(DfaLoadError::Kind::out_of_memory, error, name_ + ": out of memory");
        }
        return block;
    }

    [[noreturn]] void reject_unsigned(Position at, ScanStatus status, const ScannedNumber& number) {
        if (status != ScanStatus::too_large) reject_scan(at, status);
        reject(at, number.negative ? "is below -4294967295" : "is above 4294967295");
    }

    [[noreturn]] void reject_signed(Position at, ScanStatus status, const ScannedNumber& number) {
        if (status != ScanStatus::ok && status != ScanStatus::too_large) reject_scan(at, status);
        reject(at, number.negative ? "is below " + std::to_string(INT_MIN)
                                   : "is above " + std::to_string(int_max));
    }

    [[noreturn]] void reject_scan(Position at, ScanStatus status) {
        if (status == ScanStatus::read_failed) {
            const int error = reader_.read_errno();
            fail(DfaLoadError::Kind::bad_table, error,
                 name_ + ": " + describe(at) + " could not be read: " + std::strerror(error));
        }
        reject(at, status == ScanStatus::end_of_input
                       ? "missing (file ends early)"
                       : "is not a number (found " + describe_byte(reader_.current_byte()) + ")");
    }

    [[noreturn]] void reject(Position at, const std::string& fault) {
        fail(DfaLoadError::Kind::bad_table, 0, name_ + ": " + describe(at) + " " + fault);
    }

    NumberReader& reader_;
    std::string name_;
    int min_states_;
};

DfaLoadResult parse(ByteSource& source, std::string_view name, const DfaLoadOptions& options) {
    try {
        NumberReader reader(source, options.chunk_size);
        return TableParser(reader, name, options.min_states).parse();
    } catch (const LoadFailure& failure) {
        return failure.error;
    } catch (const std::bad_alloc&) {
        return DfaLoadError{DfaLoadError::Kind::out_of_memory, ENOMEM,
                            std::string(name) + ": out of memory"};
    }
}

class FileSource final : public ByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override { ::close(fd_); }

    ssize_t read(char* buffer, std::size_t capacity) override {
        ssize_t count;
        do {
            count = ::read(fd_, buffer, capacity);
        } while (count < 0 && errno == EINTR);
        return count;
    }

private:
    int fd_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : rest_(bytes) {}

    ssize_t read(char* buffer, std::size_t capacity) override {
        const std::size_t count = std::min(capacity, rest_.size());
        std::memcpy(buffer, rest_.data(), count);
        rest_.remove_prefix(count);
        return static_cast<ssize_t>(count);
    }

private:
    std::string_view rest_;
};

}  // namespace

DfaLoadResult load_dfa_file(const char* path, const DfaLoadOptions& options) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return DfaLoadError{DfaLoadError::Kind::cannot_open, error,
                            std::string(path) + ": cannot open: " + std::strerror(error)};
    }
    FileSource source(fd);
    return parse(source, path, options);
}

DfaLoadResult load_dfa_bytes(std::string_view bytes, std::string_view name,
                             const DfaLoadOptions& options) {
    MemorySource source(bytes);
    return parse(source, name, options);
}

}  // namespace dfa
