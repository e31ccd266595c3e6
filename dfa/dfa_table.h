#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dfa {

constexpr std::size_t symbol_count = 256;

// A malloc'd array of pointers to zero-filled blocks of ints: the layout
// dfaprobe hands out for both the pair table and the transition rows. Blocks
// are carved side by side from allocations of `blocks_per_allocation` blocks
// (0 counts as 1), so that tiny blocks do not each pay the allocator's
// overhead. Owns everything until release().
class BlockArray {
public:
    explicit BlockArray(std::size_t ints_per_block, std::size_t blocks_per_allocation = 1)
        : ints_per_block_(ints_per_block),
          blocks_per_allocation_(blocks_per_allocation > 0 ? blocks_per_allocation : 1) {}
    BlockArray(BlockArray&& other) noexcept;
    BlockArray& operator=(BlockArray&& other) noexcept;
    BlockArray(const BlockArray&) = delete;
    BlockArray& operator=(const BlockArray&) = delete;
    ~BlockArray();

    // Appends a new zeroed block; nullptr with errno set if memory runs out.
    int* append();
    std::size_t size() const { return size_; }
    const int* operator[](std::size_t index) const { return blocks_[index]; }
    // Hands the pointer array and its blocks to the caller. The pointer array
    // is the caller's to free, and so is each block when every block has an
    // allocation of its own; blocks that share one are never freed (dfaprobe
    // frees nothing: it ends right after using them).
    int** release();

private:
    bool grow();
    void free_all();

    std::size_t ints_per_block_;
    std::size_t blocks_per_allocation_;
    int** blocks_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The tables of one DFA file.
struct DfaTables {
    int state_count = 0;
    int accepting_count = 0;
    int start_state = 0;
    // Pair records {first, second}, in file order, 4096 to an allocation of
    // 32 KiB: a pair-heavy table then needs little more than its pointers
    // and records. Each row keeps an allocation of its own.
    BlockArray pairs{2, 4096};
    BlockArray rows{symbol_count};  // row i, entry s: next state of state i on s
};

struct DfaLoadError {
    enum class Kind {
        cannot_open,
        out_of_memory,
        bad_table,  // malformed, truncated or unreadable file
    };
    Kind kind;
    int system_errno;     // errno of a failed open, allocation or read; else 0
    std::string message;  // one line: the file name, the item and the fault
};

using DfaLoadResult = std::variant<DfaTables, DfaLoadError>;

struct DfaLoadOptions {
    static constexpr std::size_t default_chunk_size = 128 * 1024;

    std::size_t chunk_size = default_chunk_size;  // bytes read from the file at a time
    int min_states = 0;                           // fewer states are an error
};

// Loads the table file at `path`. Never ends the process and never throws.
DfaLoadResult load_dfa_file(const char* path, const DfaLoadOptions& options = {});

// Loads a table held in memory; `name` stands for the file in messages.
DfaLoadResult load_dfa_bytes(std::string_view bytes, std::string_view name,
                             const DfaLoadOptions& options = {});

// Plain `istream >>` loader: the behaviour load_dfa_* must reproduce, and the
// speed it must beat. load_dfa_* accepts every text this accepts, with the
// same tables, and rejects every text it refuses; beyond that it rejects only
// fewer states than asked for and counts above INT_MAX. Checks every
// extraction and keeps symbols inside a row, but gives no diagnostics.
std::optional<DfaTables> load_dfa_with_stream(std::istream& in);

}  // namespace dfa
