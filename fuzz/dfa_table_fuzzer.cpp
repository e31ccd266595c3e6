// Fuzz target for the DFA table loader. The first input byte picks the size
// of the chunks the loader reads (1 to 255 bytes, or its default for 0), so
// that numbers, signs and whitespace runs straddle chunk borders everywhere;
// the rest is the table text. Whatever the text, the loader must decide as
// plain stream extraction does: it accepts exactly the texts that extraction
// reads, with the same tables, and rejects the others with an error naming
// the fault.
//
// The loader's own extra rejections cannot show here: no minimum state count
// is asked for, symbols outside a row fail in both, and a count above
// 2147483647 needs far more items than an input of this size holds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "dfa_table.h"

namespace {

void require(bool holds, const char* what, const std::string& detail = "") {
    if (holds) return;
    std::fprintf(stderr, "dfa_table_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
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

void requireSameTables(const dfa::DfaTables& loaded, const dfa::DfaTables& expected) {
    require(loaded.state_count == expected.state_count, "state counts differ");
    require(loaded.accepting_count == expected.accepting_count, "accepting counts differ");
    require(loaded.start_state == expected.start_state, "start states differ");
    require(sameBlocks(loaded.pairs, expected.pairs, 2), "pair tables differ");
    require(sameBlocks(loaded.rows, expected.rows, dfa::symbol_count), "transition rows differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    dfa::DfaLoadOptions options;
    if (data[0] != 0) options.chunk_size = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const dfa::DfaLoadResult result = dfa::load_dfa_bytes(text, "fuzz.dfa", options);
    std::istringstream in{std::string(text)};
    const std::optional<dfa::DfaTables> expected = dfa::load_dfa_with_stream(in);
    if (const auto* error = std::get_if<dfa::DfaLoadError>(&result)) {
        require(error->kind == dfa::DfaLoadError::Kind::bad_table,
                "a table in memory failed otherwise", error->message);
        require(error->message.rfind("fuzz.dfa: ", 0) == 0, "the message does not name the table",
                error->message);
        require(!expected.has_value(), "the loader rejects a table that stream extraction reads",
                error->message);
        return 0;
    }
    require(expected.has_value(), "stream extraction refuses a table the loader accepted");
    requireSameTables(std::get<dfa::DfaTables>(result), *expected);
    return 0;
}
