// dfaprobe: loads the DFA table "sig10.dfa" from the working directory and
// prints a few facts about it, as a check that table file and loader agree.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "dfa_table.h"

namespace {

// main() probes row 3, so smaller tables are refused while loading.
constexpr int probed_states = 4;

[[noreturn]] void exit_with(const dfa::DfaLoadError& error) {
    switch (error.kind) {
        case dfa::DfaLoadError::Kind::cannot_open:
            std::fputs("File could not be openned\n", stderr);
            break;
        case dfa::DfaLoadError::Kind::out_of_memory:
            errno = error.system_errno;
            std::perror("out of memory");
            break;
        case dfa::DfaLoadError::Kind::bad_table:
            std::fprintf(stderr, "%s\n", error.message.c_str());
            break;
    }
    std::exit(1);
}

}  // namespace

// Loads `file_name` and writes its start state, state count, accepting-state
// count, pair table and transition table through the pointers. The tables are
// malloc'd and never freed. Ends the process with status 1 on any failure.
void read_dfa(const char* file_name, int* start_state, int* state_count, int* accepting_count,
              int*** pair_table, int*** transition_table) {
    dfa::DfaLoadOptions options;
    options.min_states = probed_states;
    dfa::DfaLoadResult result = dfa::load_dfa_file(file_name, options);
    if (const auto* error = std::get_if<dfa::DfaLoadError>(&result)) exit_with(*error);
    auto& tables = std::get<dfa::DfaTables>(result);
    *start_state = tables.start_state;
    *state_count = tables.state_count;
    *accepting_count = tables.accepting_count;
    *pair_table = tables.pairs.release();
    *transition_table = tables.rows.release();
}

int main() {
    int start_state = 0;
    int state_count = 0;
    int accepting_count = 0;
    int** pair_table = nullptr;
    int** transition_table = nullptr;
    read_dfa("sig10.dfa", &start_state, &state_count, &accepting_count, &pair_table,
             &transition_table);

    std::printf("# states: %d\n", state_count);
    std::printf("# accepting states: %d\n", accepting_count);
    std::printf("start is: %d\n", start_state);
    std::printf(
        "transition test.. Next State for:\nState 3,Alphabet 92: %d\nState 3,Alphabet 67:%d\n"
        "State 0,Alphabet 2:%d \n",
        transition_table[3][92], transition_table[3][67], transition_table[0][2]);

    // The pause only holds a console window open; its outcome does not matter.
    [[maybe_unused]] const int pause_status = std::system("PAUSE");
    return 0;
}
