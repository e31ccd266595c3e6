// Fuzz target for the DFA table loader. The first input byte picks the size
// of the chunks the loader reads (1 to 255 bytes, or its default for 0), so
// that numbers, signs and whitespace runs straddle chunk borders everywhere;
// the rest is the table text. Whatever the text, the loader returns tables or
// an error naming the fault, and tables it accepts are exactly those that
// plain stream extraction reads from the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "dfa_table.h"

namespace {

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "dfa_table_fuzzer: %s\n", what);
    std::abort();
}

bool sameBlocks(const dfa::BlockArray& a, const dfa::BlockArray& b, std::size_t intsPerBlock) {
    if (a.size() != b.size()) return false;
    for (std::size_t block = 0; block < a.size(); ++block) {
        for (std::size_t i = 0; i < intsPerBlock; ++i) {
            if (a[block][i] != b[block][i]) return false;
        }
    }
    return true;
}

void requireSameAsStream(std::string_view text, const dfa::DfaTables& loaded) {
    std::istringstream in{std::string(text)};
    const auto expected = dfa::load_dfa_with_stream(in);
    require(expected.has_value(), "stream extraction refuses a table the loader accepted");
    require(loaded.state_count == expected->state_count, "state counts differ");
    require(loaded.accepting_count == expected->accepting_count, "accepting counts differ");
    require(loaded.start_state == expected->start_state, "start states differ");
    require(sameBlocks(loaded.pairs, expected->pairs, 2), "pair tables differ");
    require(sameBlocks(loaded.rows, expected->rows, dfa::symbol_count), "transition rows differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    dfa::DfaLoadOptions options;
    if (data[0] != 0) options.chunk_size = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const dfa::DfaLoadResult result = dfa::load_dfa_bytes(text, "fuzz.dfa", options);
    if (const auto* error = std::get_if<dfa::DfaLoadError>(&result)) {
        require(error->kind == dfa::DfaLoadError::Kind::bad_table,
                "a table in memory failed otherwise");
        require(error->message.rfind("fuzz.dfa: ", 0) == 0, "the message does not name the table");
        return 0;
    }
    requireSameAsStream(text, std::get<dfa::DfaTables>(result));
    return 0;
}
