/*
 * Checks the chunked DFA table loader against a reference that reads the same text with formatted
 * stream extraction. Both results are reduced to a TablesSnapshot and compared for every size in
 * chunk_sizes, so numbers, signs and whitespace split at chunk edges must read alike. Inputs come
 * from QuirkyTableWriter's seeded random tables, the shipped sample, and TableFixture texts with
 * single items respelled. Malformed fixtures must fail as bad_table with a message naming the
 * item, and unopenable or unreadable files must carry the system errno.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dfa_table.h"
#include "table_fixture.h"

namespace {

using dfa::DfaLoadError;
using dfa::DfaTables;

// Everything observable in loaded tables, in a form gtest can compare and print.
struct TablesSnapshot {
    int state_count;
    int accepting_count;
    int start_state;
    // One two-int vector per pair record, in file order.
    std::vector<std::vector<int>> pairs;
    // One vector of dfa::symbol_count next states per state, indexed by symbol.
    std::vector<std::vector<int>> rows;

    bool operator==(const TablesSnapshot& other) const {
        return state_count == other.state_count && accepting_count == other.accepting_count &&
               start_state == other.start_state && pairs == other.pairs && rows == other.rows;
    }
};

// Copies each element's length ints into its own vector; blocks[i] must point at at least length
// ints.
std::vector<std::vector<int>> blocks_of(const dfa::BlockArray& blocks, std::size_t length) {
    std::vector<std::vector<int>> out;
    for (std::size_t i = 0; i < blocks.size(); ++i) out.emplace_back(blocks[i], blocks[i] + length);
    return out;
}

TablesSnapshot snapshot(const DfaTables& tables) {
    return {tables.state_count, tables.accepting_count, tables.start_state,
            blocks_of(tables.pairs, 2), blocks_of(tables.rows, dfa::symbol_count)};
}

// Prints the counts and the number of pairs but no row contents; gtest uses it when a comparison
// fails.
std::ostream& operator<<(std::ostream& out, const TablesSnapshot& tables) {
    return out << "{states " << tables.state_count << ", accepting " << tables.accepting_count
               << ", start " << tables.start_state << ", " << tables.pairs.size() << " pairs}";
}

dfa::DfaLoadOptions with_chunk_size(std::size_t chunk_size, int min_states = 0) {
    dfa::DfaLoadOptions options;
    options.chunk_size = chunk_size;
    options.min_states = min_states;
    return options;
}

// On an error it adds a non-fatal failure and returns a zeroed snapshot, so the caller's
// comparison fails too and the loop goes on.
TablesSnapshot load_or_fail(std::string_view text, std::size_t chunk_size, int min_states = 0) {
    dfa::DfaLoadResult result =
        dfa::load_dfa_bytes(text, "t.dfa", with_chunk_size(chunk_size, min_states));
    if (const auto* error = std::get_if<DfaLoadError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message;
        return {};
    }
    return snapshot(std::get<DfaTables>(result));
}

// The reference loader; an empty optional is reported as a failure the same way.
TablesSnapshot load_with_stream(std::istream& in) {
    std::optional<DfaTables> tables = dfa::load_dfa_with_stream(in);
    if (!tables) {
        ADD_FAILURE() << "stream loader failed";
        return {};
    }
    return snapshot(*tables);
}

// Writes random well-formed tables in every spelling formatted extraction
// accepts: any C-locale whitespace, leading zeros, explicit '+', unsigned
// items written as the negative number that wraps to them, numbers run
// together where the second starts with a sign, extreme values (next states
// too), symbols named twice in a block, and junk after the last item.
class QuirkyTableWriter {
public:
    // The same seed always writes the same text, so a failing seed reproduces.
    explicit QuirkyTableWriter(unsigned seed) : rng_(seed) {}

    // Emits items in table order: state count, pair count, the pair values, accepting count, the
    // accepting states, start state, one further unsigned value, then 256 triples per state.
    std::string write() {
        // At least four states, so the text passes a min_states of 4 as well.
        const int states = between(4, 6);
        unsigned_item(static_cast<std::uint32_t>(states));
        const int pairs = between(0, 4);
        unsigned_item(static_cast<std::uint32_t>(pairs));
        for (int i = 0; i < 2 * pairs; ++i) signed_item(any_int());
        const int accepting = between(0, 4);
        unsigned_item(static_cast<std::uint32_t>(accepting));
        for (int i = 0; i < accepting; ++i) signed_item(any_int());
        // The start state and pair values may be any int, even outside the state range, since the
        // test only compares the two loaders.
        signed_item(any_int());
        unsigned_item(any_unsigned());
        // Each triple is from-state, symbol in 0..255, and next state; one next state in five is
        // any unsigned value instead of a valid state.
        for (int i = 0; i < states * 256; ++i) {
            unsigned_item(any_unsigned());
            unsigned_item(static_cast<std::uint32_t>(between(0, 255)));
            unsigned_item(chance(20) ? any_unsigned()
                                     : static_cast<std::uint32_t>(between(0, states - 1)));
        }
        // Trailers add bytes after the last triple that form no complete item, which extraction
        // must leave unread.
        static const char* const trailers[] = {"", "\n", " junk\n", "abc", "-7 +8 x", "\x01\xff"};
        text_ += trailers[between(0, 5)];
        return text_;
    }

private:
    // Both bounds are inclusive: between(0, 5) gives one of six values.
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(int percent) { return between(1, 100) <= percent; }

    int any_int() {
        // Three times in ten it picks an extreme, so overflow edges appear in most tables.
        static const int edges[] = {INT_MIN, INT_MAX, 0, -1};
        return chance(30) ? edges[between(0, 3)] : std::uniform_int_distribution<int>()(rng_);
    }

    std::uint32_t any_unsigned() {
        // Includes values above INT_MAX, which a next state stores as a negative int.
        static const std::uint32_t edges[] = {UINT32_MAX, 3000000000, 0x80000000, INT_MAX, 0, 1};
        return chance(30) ? edges[between(0, 5)]
                          : std::uniform_int_distribution<std::uint32_t>()(rng_);
    }

    void unsigned_item(std::uint32_t value) {
        const int spelling = between(1, 10);
        if (spelling <= 2) {
            // Unsigned extraction negates modulo 2^32: value 1 is written as -4294967295 and reads
            // back as 1, and value 0 is written as -0.
            item("-", std::to_string(0u - value));  // reads back as `value`
        } else {
            item(spelling <= 4 ? "+" : "", std::to_string(value));
        }
    }

    void signed_item(int value) {
        const std::string digits = std::to_string(value);
        if (value < 0) {
            // substr(1) drops the minus that to_string wrote, so item() can put zeros between sign
            // and digits; INT_MIN becomes "-" and "2147483648".
            item("-", digits.substr(1));
        } else {
            item(chance(20) ? "+" : "", digits);
        }
    }

    void item(const std::string& sign, const std::string& digits) {
        const bool first = text_.empty();
        // A signed item skips the separator three times in ten, giving runs like "12-5";
        // extraction stops at the sign, so both still read as two numbers.
        if (!first && (sign.empty() || !chance(30))) separator();
        text_ += sign;
        // Up to 25 leading zeros, placed after any sign.
        if (chance(15)) text_.append(static_cast<std::size_t>(between(1, 25)), '0');
        text_ += digits;
    }

    void separator() {
        // The six C-locale whitespace characters, picked by index 0..5.
        static const char whitespace[] = " \t\n\v\f\r";
        for (int n = between(1, 3); n > 0; --n) text_ += whitespace[between(0, 5)];
    }

    std::mt19937 rng_;
    std::string text_;
};

// Tiny chunks split numbers, signs and whitespace runs at every possible place.
const std::size_t chunk_sizes[] = {1, 2, 3, 7, 4096, dfa::DfaLoadOptions::default_chunk_size};

// Forty seeds, each checked against the reference at every chunk size.
TEST(DfaLoader, MatchesStreamExtractionOnWellFormedTables) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const std::string text = QuirkyTableWriter(seed).write();
        std::istringstream in(text);
        const TablesSnapshot expected = load_with_stream(in);
        for (std::size_t chunk_size : chunk_sizes) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", chunk size " +
                         std::to_string(chunk_size));
            EXPECT_EQ(load_or_fail(text, chunk_size), expected);
        }
    }
}

TEST(DfaLoader, MatchesStreamExtractionOnTheShippedSample) {
    std::ifstream in(SAMPLE_TABLE_PATH);
    const TablesSnapshot expected = load_with_stream(in);
    dfa::DfaLoadResult result = dfa::load_dfa_file(SAMPLE_TABLE_PATH);
    // A sample that fails to load would make std::get throw below, so this check must stop the
    // test.
    ASSERT_TRUE(std::holds_alternative<DfaTables>(result));
    EXPECT_EQ(snapshot(std::get<DfaTables>(result)), expected);
}

// The fixture has four states. Block 3's first triple keeps its next state in row 3 though its
// from-state is rewritten, so rows follow block position. Triple 200 now names symbol 92 and
// overrides triple 92's entry, and symbol 200, named by no triple, is 0.
TEST(DfaLoader, FillsRowsByBlockPositionWithTheLaterTripleWinningAndOthersZero) {
    TableFixture table;
    table.from_state(3, 0) = "4294967295";
    table.symbol(3, 200) = "92";
    table.next_state(3, 200) = "1";
    const TablesSnapshot loaded = load_or_fail(table.text(), 64);
    ASSERT_EQ(loaded.rows.size(), 4u);
    EXPECT_EQ(loaded.rows[3][0], 3);
    EXPECT_EQ(loaded.rows[3][92], 1);
    EXPECT_EQ(loaded.rows[3][200], 0);
}

// A next state is unsigned in the file but kept in an int row, so values
// above INT_MAX come back negative, as stream extraction leaves them.
struct NextStateSpelling {
    const char* text;
    // The int the loader keeps, e.g. "3000000000" stores 3000000000 - 4294967296 = -1294967296.
    int stored;
};

const NextStateSpelling next_state_spellings[] = {
    {"-1", -1},
    {"4294967295", -1},
    {"3000000000", -1294967296},
    {"2147483648", INT_MIN},
    {"-2147483648", INT_MIN},
    {"-4294967295", 1},
    {"+7", 7},
    {"007", 7},
    {"-0", 0},
    {"+0004294967294", -2},
};

// The reference is checked against the expected int first, so a wrong table row fails apart from a
// loader mismatch.
TEST(DfaLoader, StoresNextStatesAsStreamExtractionDoes) {
    for (const NextStateSpelling& test : next_state_spellings) {
        TableFixture table;
        table.next_state(1, 9) = test.text;
        std::istringstream in(table.text());
        const TablesSnapshot expected = load_with_stream(in);
        ASSERT_EQ(expected.rows.size(), 4u);
        EXPECT_EQ(expected.rows[1][9], test.stored) << test.text;
        for (std::size_t chunk_size : chunk_sizes) {
            SCOPED_TRACE(std::string(test.text) + ", chunk size " + std::to_string(chunk_size));
            EXPECT_EQ(load_or_fail(table.text(), chunk_size), expected);
        }
    }
}

struct SameValueCase {
    const char* name;
    // Rewrites one item of a fresh fixture.
    std::function<void(TableFixture&)> respell;
};

// Each spelling reads back as the value TableFixture writes, or names an
// item whose value is dropped, so the tables stay those of the plain text.
const SameValueCase same_value_cases[] = {
    {"state count wrapped", [](TableFixture& t) { t.state_count() = "-4294967292"; }},
    {"pair count wrapped", [](TableFixture& t) { t.pair_count() = "-4294967295"; }},
    {"accepting count signed", [](TableFixture& t) { t.accepting_count() = "+001"; }},
    {"negative from-state", [](TableFixture& t) { t.from_state(0, 3) = "-1"; }},
    {"largest from-state", [](TableFixture& t) { t.from_state(2, 0) = "4294967295"; }},
    {"negative further value", [](TableFixture& t) { t.further_value() = "-1"; }},
    {"symbol wrapped", [](TableFixture& t) { t.symbol(2, 7) = "-4294967289"; }},
    {"start state minus zero", [](TableFixture& t) { t.start_state() = "-0"; }},
    {"pair value minus zero", [](TableFixture& t) { t.pair_second() = "-00"; }},
};

// Each respelling must give the plain tables: "-4294967292" wraps to 4294967296 - 4294967292 = 4
// states, "-4294967295" to one pair, and "-4294967289" to symbol 7 at triple 7.
TEST(DfaLoader, ReadsEverySpellingOfAValueAlike) {
    const TablesSnapshot plain = load_or_fail(TableFixture().text(), 4096);
    for (const SameValueCase& test : same_value_cases) {
        TableFixture table;
        test.respell(table);
        std::istringstream in(table.text());
        EXPECT_EQ(load_with_stream(in), plain) << test.name;
        for (std::size_t chunk_size : chunk_sizes) {
            SCOPED_TRACE(std::string(test.name) + ", chunk size " + std::to_string(chunk_size));
            // min_states 4 matches the fixture's four states, so the wrapped state count still
            // passes the minimum.
            EXPECT_EQ(load_or_fail(table.text(), chunk_size, 4), plain);
        }
    }
}

// Pair records share allocations of a few thousand; enough records to fill
// several must still come back in file order, and a load that fails part
// way through one must free them all (the sanitizer builds check that).
TEST(DfaLoader, KeepsThousandsOfPairRecordsInFileOrder) {
    // Pair values i and -i make every record differ, so any reordering shows in the comparison.
    constexpr int records = 10000;
    std::string text = "0 " + std::to_string(records);
    std::vector<std::vector<int>> expected;
    for (int i = 0; i < records; ++i) {
        text += " " + std::to_string(i) + " " + std::to_string(-i);
        expected.push_back({i, -i});
    }
    // The tail gives accepting count 0, start state 0 and further value 0; state count 0 means no
    // transition blocks follow.
    const TablesSnapshot loaded = load_or_fail(text + " 0 0 0", 4096);
    EXPECT_EQ(loaded.pairs, expected);

    // Without that tail the data ends right after the 10000 records, at the accepting count, with
    // default options.
    dfa::DfaLoadResult truncated = dfa::load_dfa_bytes(text, "t.dfa");
    const auto* error = std::get_if<DfaLoadError>(&truncated);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "t.dfa: accepting-state count missing (file ends early)");
}

struct MalformedCase {
    const char* name;
    std::function<void(TableFixture&)> corrupt;
    // The expected message without its file-name prefix.
    std::string message;  // after "t.dfa: "
};

// Worked counts, with four states and 3072 triple items: "empty" drops those plus the 8 header
// items. The huge accepting count reads 1 real state, start, further value and 3072 triple items
// as states 1 to 3074, so 3075 is missing. The huge pair count reads 3078 items as pairs, so
// record 1539 is missing.
const MalformedCase malformed_cases[] = {
    {"empty", [](TableFixture& t) { t.drop_last(4 * 256 * 3 + 8); },
     "state count missing (file ends early)"},
    {"short block", [](TableFixture& t) { t.drop_last(1); },
     "transition block 3, triple 255: next state missing (file ends early)"},
    {"sign at the end", [](TableFixture& t) { t.next_state(3, 255) = "+"; },
     "transition block 3, triple 255: next state missing (file ends early)"},
    {"letters", [](TableFixture& t) { t.pair_second() = "x1"; },
     "pair record 0: second value is not a number (found 'x')"},
    {"digits then letters", [](TableFixture& t) { t.from_state(1, 5) = "12abc"; },
     "transition block 1, triple 5: symbol is not a number (found 'a')"},
    {"sign then space", [](TableFixture& t) { t.start_state() = "- 1"; },
     "start state is not a number (found ' ')"},
    {"hex", [](TableFixture& t) { t.further_value() = "0x1"; },
     "transition block 0, triple 0: from-state is not a number (found 'x')"},
    {"NUL byte", [](TableFixture& t) { t.symbol(0, 1) = std::string(1, '\0'); },
     "transition block 0, triple 1: symbol is not a number (found byte 0x00)"},
    // A minus sign wraps an unsigned item as stream extraction does, so "-1"
    // is a count or symbol far too large.
    {"negative count", [](TableFixture& t) { t.state_count() = "-1"; },
     "state count 4294967295 is above 2147483647"},
    {"negative symbol", [](TableFixture& t) { t.symbol(2, 0) = "-1"; },
     "transition block 2, triple 0: symbol 4294967295 outside 0..255"},
    {"unsigned overflow", [](TableFixture& t) { t.further_value() = "4294967296"; },
     "value after the start state is above 4294967295"},
    {"unsigned underflow", [](TableFixture& t) { t.next_state(0, 0) = "-4294967296"; },
     "transition block 0, triple 0: next state is below -4294967295"},
    {"signed overflow", [](TableFixture& t) { t.start_state() = "2147483648"; },
     "start state is above 2147483647"},
    {"signed underflow", [](TableFixture& t) { t.accepting_state() = "-2147483649"; },
     "accepting state 0 is below -2147483648"},
    {"symbol 256", [](TableFixture& t) { t.symbol(2, 7) = "256"; },
     "transition block 2, triple 7: symbol 256 outside 0..255"},
    {"state count above int", [](TableFixture& t) { t.state_count() = "3000000000"; },
     "state count 3000000000 is above 2147483647"},
    {"too few states", [](TableFixture& t) { t.state_count() = "3"; },
     "state count 3 is below the minimum of 4"},
    // Claimed sizes far beyond memory must fail at the end of the data, not
    // in an allocation sized from the count.
    {"huge state count", [](TableFixture& t) { t.state_count() = "2147483647"; },
     "transition block 4, triple 0: from-state missing (file ends early)"},
    {"huge accepting count", [](TableFixture& t) { t.accepting_count() = "2147483647"; },
     "accepting state 3075 missing (file ends early)"},
    {"huge pair count", [](TableFixture& t) { t.pair_count() = "4294967295"; },
     "pair record 1539: first value missing (file ends early)"},
};

// Every case must fail alike at each chunk size, so the item named cannot depend on where a chunk
// splits the text.
TEST(DfaLoader, RejectsMalformedTablesNamingTheItem) {
    for (const MalformedCase& test : malformed_cases) {
        TableFixture table;
        test.corrupt(table);
        for (std::size_t chunk_size : chunk_sizes) {
            SCOPED_TRACE(std::string(test.name) + ", chunk size " + std::to_string(chunk_size));
            // min_states 4 makes "too few states" fail at a state count of 3.
            dfa::DfaLoadResult result =
                dfa::load_dfa_bytes(table.text(), "t.dfa", with_chunk_size(chunk_size, 4));
            const auto* error = std::get_if<DfaLoadError>(&result);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->kind, DfaLoadError::Kind::bad_table);
            EXPECT_EQ(error->message, "t.dfa: " + test.message);
        }
    }
}

TEST(DfaLoader, ReportsFilesThatCannotBeOpenedOrRead) {
    // An open failure has kind cannot_open and the system errno, here ENOENT.
    dfa::DfaLoadResult missing = dfa::load_dfa_file("/nonexistent/t.dfa");
    const auto* open_error = std::get_if<DfaLoadError>(&missing);
    ASSERT_NE(open_error, nullptr);
    EXPECT_EQ(open_error->kind, DfaLoadError::Kind::cannot_open);
    EXPECT_EQ(open_error->system_errno, ENOENT);

    // A directory opens but cannot be read.
    dfa::DfaLoadResult directory = dfa::load_dfa_file("/");
    const auto* read_error = std::get_if<DfaLoadError>(&directory);
    ASSERT_NE(read_error, nullptr);
    EXPECT_EQ(read_error->kind, DfaLoadError::Kind::bad_table);
    EXPECT_EQ(read_error->system_errno, EISDIR);
    EXPECT_EQ(read_error->message, "/: state count could not be read: Is a directory");
}

}  // namespace
