// dfaprobe's work done with the plain `istream >>` table loader: the reference
// that dfaprobe's own loader is measured against. Loads "sig10.dfa" from the
// working directory and prints the same facts.

#include <cstdio>
#include <fstream>

#include "dfa_table.h"

int main() {
    std::ifstream table("sig10.dfa");
    if (!table) {
        std::fputs("File could not be openned\n", stderr);
        return 1;
    }
    const auto tables = dfa::load_dfa_with_stream(table);
    if (!tables || tables->state_count < 4) {
        std::fputs("sig10.dfa: malformed table\n", stderr);
        return 1;
    }
    std::printf("# states: %d\n# accepting states: %d\nstart is: %d\n", tables->state_count,
                tables->accepting_count, tables->start_state);
    std::printf(
        "transition test.. Next State for:\nState 3,Alphabet 92: %d\nState 3,Alphabet 67:%d\n"
        "State 0,Alphabet 2:%d \n",
        tables->rows[3][92], tables->rows[3][67], tables->rows[0][2]);
}
