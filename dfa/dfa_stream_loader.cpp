/*
 * Reads a DFA table as whitespace-separated numbers through plain stream extraction, in the order
 * state count, pair count, pair records, accepting states, start state, one further value, then
 * one block of 256 triples per state. Any failed extraction, failed allocation or symbol above 255
 * yields nullopt, with no diagnostic.
 */
#include <istream>

#include "dfa_table.h"

namespace dfa {

std::optional<DfaTables> load_dfa_with_stream(std::istream& in) {
    DfaTables tables;
    unsigned state_count = 0;
    unsigned pair_count = 0;
    if (!(in >> state_count >> pair_count)) return std::nullopt;
    for (unsigned record = 0; record < pair_count; ++record) {
        int first = 0;
        int second = 0;
        int* pair = nullptr;
        if (!(in >> first >> second) || (pair = tables.pairs.append()) == nullptr)
            return std::nullopt;
        pair[0] = first;
        pair[1] = second;
    }
    unsigned accepting_count = 0;
    if (!(in >> accepting_count)) return std::nullopt;
    for (unsigned i = 0; i < accepting_count; ++i) {
        int accepting_state = 0;
        // Accepting-state numbers are read only to be checked; none is kept.
        if (!(in >> accepting_state)) return std::nullopt;
    }
    unsigned further_value = 0;
    if (!(in >> tables.start_state >> further_value)) return std::nullopt;
    for (unsigned block = 0; block < state_count; ++block) {
        int* row = tables.rows.append();
        if (row == nullptr) return std::nullopt;
        // Block i fills row i whatever from-state its triples name; a repeated symbol overwrites
        // the earlier entry.
        for (std::size_t triple = 0; triple < symbol_count; ++triple) {
            unsigned from_state = 0;
            unsigned symbol = 0;
            unsigned next_state = 0;
            if (!(in >> from_state >> symbol >> next_state) || symbol >= symbol_count)
                return std::nullopt;
            row[symbol] = static_cast<int>(next_state);
        }
    }
    tables.state_count = static_cast<int>(state_count);
    tables.accepting_count = static_cast<int>(accepting_count);
    return tables;
}

}  // namespace dfa
