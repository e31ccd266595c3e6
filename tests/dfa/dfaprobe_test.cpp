// Runs dfaprobe as a child process in a fresh working directory holding the
// table under test, and checks its standard output, standard error and exit
// status byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "table_fixture.h"

// The process environment, which child_environment walks to copy every entry except PATH and
// ASAN_OPTIONS into the child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True when the build uses AddressSanitizer or ThreadSanitizer, detected through the compiler's
// __SANITIZE_* macros or, failing those, __has_feature; ReportsAllocationFailureAsOutOfMemory
// skips itself then.
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so a
// missing capture reads as no output.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before any child process reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Output of the table generator run with `options`.
std::string generate(const std::string& options) {
    // Both paths are wrapped in single quotes so spaces in them survive the shell, while `options`
    // is appended bare so the shell splits it into separate arguments.
    const std::string command =
        std::string("'") + PYTHON3_PATH + "' '" + GEN_DFA_PATH + "' " + options;
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        // Appends 64 KiB chunks until fread returns 0, at end of output or on a read error.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        // pclose returns the generator's wait status; a nonzero status fails the test, but
        // whatever text was read is still returned.
        EXPECT_EQ(pclose(pipe), 0) << command;
    } else {
        ADD_FAILURE() << "cannot run " << command;
    }
    return text;
}

struct ProbeResult {
    std::string out;
    std::string err;
    int status;  // exit status, or -1 if it did not exit normally
    // Whether the stub PAUSE created its marker file, which can only happen if dfaprobe found
    // PAUSE through PATH and ran it.
    bool paused;
};

// A scratch area: the child's working directory, a directory with a stub
// PAUSE command that only records that it ran, and the captured output.
class ProbeSandbox {
public:
    ProbeSandbox() {
        std::string pattern = (fs::temp_directory_path() / "dfaprobe-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer and creates the directory, so
        // each sandbox gets its own fresh tree.
        root_ = mkdtemp(pattern.data());
        fs::create_directories(work_dir());
        fs::create_directories(root_ / "bin");
        // The stub's `: >` creates or truncates the marker file and does nothing else.
        write_file(root_ / "bin" / "PAUSE", "#!/bin/sh\n: > '" + pause_marker().string() + "'\n");
        // owner_all gives the owner read, write and execute, which the stub needs to be run as a
        // command.
        fs::permissions(root_ / "bin" / "PAUSE", fs::perms::owner_all);
    }
    ProbeSandbox(const ProbeSandbox&) = delete;
    ProbeSandbox& operator=(const ProbeSandbox&) = delete;
    // Removes the whole tree, including the table, the captured output and the marker.
    ~ProbeSandbox() { fs::remove_all(root_); }

    fs::path work_dir() const { return root_ / "work"; }

    // Everything the child needs (the environment array, paths and the working directory) is built
    // before fork, so between fork and execve the child makes only system calls.
    ProbeResult run(std::optional<rlim_t> data_limit = std::nullopt) const {
        const std::vector<std::string> env = child_environment();
        std::vector<char*> envp;
        // execve takes non-const char pointers; the strings stay alive in `env` until run returns.
        for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string out_path = (root_ / "stdout").string();
        const std::string err_path = (root_ / "stderr").string();
        const std::string work = work_dir().string();

        std::fflush(nullptr);  // or the child would repeat our buffered output
        const pid_t pid = fork();
        if (pid == 0) {
            // Opening with O_TRUNC in the child empties any capture from an earlier run of the
            // same sandbox.
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (data_limit) {
                // Soft and hard limits are both set, so the probed program cannot raise its data
                // limit again.
                const rlimit limit{*data_limit, *data_limit};
                setrlimit(RLIMIT_DATA, &limit);
            }
            // If any step of the setup fails, the child skips exec and exits with status 127 and
            // no output.
            if (out >= 0 && err >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0 &&
                chdir(work.c_str()) == 0) {
                char name[] = "dfaprobe";
                char* argv[] = {name, nullptr};
                execve(DFAPROBE_PATH, argv, envp.data());
            }
            // _exit skips the parent's atexit handlers and stdio flushing, which the forked copy
            // must not run.
            _exit(127);
        }
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        // A child killed by a signal reports -1, which never matches a test's expected status.
        const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        // A fresh sandbox has no marker, so its existence shows that PAUSE ran during this run.
        return {read_file(out_path), read_file(err_path), status, fs::exists(pause_marker())};
    }

private:
    // The marker lives outside the working directory, so dfaprobe's directory holds only the table
    // under test.
    fs::path pause_marker() const { return root_ / "paused"; }

    // Our environment with the stub first on PATH. dfaprobe never frees its
    // tables, by design, so leak checking is off for the child only.
    std::vector<std::string> child_environment() const {
        std::vector<std::string> env;
        const char* path = std::getenv("PATH");
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The stub directory comes first so that PAUSE resolves to the stub; if PATH is unset,
        // /usr/bin:/bin follows it.
        env.push_back("PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        // detect_leaks=0 is appended after any inherited options; with none inherited, the value
        // begins with a colon.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
        // The two entries set above are skipped here, so each of them appears exactly once in the
        // child's environment.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "PATH=", 5) != 0 &&
                std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) {
                env.emplace_back(*entry);
            }
        }
        return env;
    }

    fs::path root_;
};

// Expected stdout for the shipped sample and for every generated variant; the uneven spacing ("92:
// 4" against "67:2", plus the trailing space) must match byte for byte.
const std::string sample_output =
    "# states: 62\n"
    "# accepting states: 6\n"
    "start is: 0\n"
    "transition test.. Next State for:\n"
    "State 3,Alphabet 92: 4\n"
    "State 3,Alphabet 67:2\n"
    "State 0,Alphabet 2:1 \n";

// What the probe prints for TableFixture(4) given the three probed entries
// and the start state.
std::string fixture_output(int start, int row3_92, int row3_67, int row0_2) {
    // With TableFixture(4) defaults, row b maps s to (b + s) % 4: row 3, symbol 92 gives 95 % 4 =
    // 3; symbol 67 gives 70 % 4 = 2; row 0, symbol 2 gives 2. So the unchanged table prints
    // fixture_output(0, 3, 2, 2).
    return "# states: 4\n# accepting states: 1\nstart is: " + std::to_string(start) +
           "\ntransition test.. Next State for:\nState 3,Alphabet 92: " + std::to_string(row3_92) +
           "\nState 3,Alphabet 67:" + std::to_string(row3_67) +
           "\nState 0,Alphabet 2:" + std::to_string(row0_2) + " \n";
}

// Builds the default 4-state fixture, applies the case's edit to its items, and renders the text.
std::string fixture_text(const std::function<void(TableFixture&)>& change) {
    TableFixture table;
    change(table);
    return table.text();
}

struct ProbeCase {
    const char* name;
    std::function<std::optional<std::string>()> table;  // nullopt: no file at all
    std::string out;
    std::string err;
    int status;
};

// Lets gtest print a case by its name, since the std::function member has no printable form.
void PrintTo(const ProbeCase& test, std::ostream* out) { *out << test.name; }

std::string generated(const std::string& options) { return generate(options + " --seed 7"); }

// Worked examples: ShortFile has 8 header items plus 4 × 256 × 3 = 3072 triple items; dropping 100
// leaves 2972 triple items, which is 990 whole triples and 2 items. That is 222 whole triples into
// block 3 (990 − 768), so triple 222 lacks its next state. NextStateAboveInt: 3000000000 − 2^32 =
// −1294967296.
const ProbeCase probe_cases[] = {
    {"ShippedSample", [] { return read_file(SAMPLE_TABLE_PATH); }, sample_output, "", 0},
    {"MissingFile", [] { return std::nullopt; }, "", "File could not be openned\n", 1},
    // The generator's fixture options change the text, never the tables.
    {"OtherAcceptingStateNumbers", [] { return generated("--random-accepting-states"); },
     sample_output, "", 0},
    {"GarbageFromStates", [] { return generated("--random-from-states"); }, sample_output, "", 0},
    {"ShuffledTriples", [] { return generated("--shuffle-triples"); }, sample_output, "", 0},
    {"LineBreaksAnywhere", [] { return generated("--random-whitespace"); }, sample_output, "", 0},
    {"LaterTripleWins",
     [] {
         // Triple 200 of block 3 is rewritten to symbol 92 with next state 1. It follows triple
         // 92, whose next state is 3, and the expected row3_92 of 1 shows that the later triple
         // overrides the earlier one.
         return fixture_text([](TableFixture& t) {
             t.symbol(3, 200) = "92";
             t.next_state(3, 200) = "1";
         });
     },
     fixture_output(0, 1, 2, 2), "", 0},
    {"StartStateFromItsOwnItem",
     [] { return fixture_text([](TableFixture& t) { t.start_state() = "2"; }); },
     fixture_output(2, 3, 2, 2), "", 0},
    {"ShortFile", [] { return fixture_text([](TableFixture& t) { t.drop_last(100); }); }, "",
     "sig10.dfa: transition block 3, triple 222: next state missing (file ends early)\n", 1},
    {"NonNumeric",
     [] { return fixture_text([](TableFixture& t) { t.further_value() = "seven"; }); }, "",
     "sig10.dfa: value after the start state is not a number (found 's')\n", 1},
    // Unsigned items read as stream extraction reads them: a minus sign wraps
    // modulo 2^32, and a next state lands in its int row bit for bit.
    {"NegativeFromState",
     [] { return fixture_text([](TableFixture& t) { t.from_state(0, 3) = "-1"; }); },
     fixture_output(0, 3, 2, 2), "", 0},
    {"NegativeFurtherValue",
     [] { return fixture_text([](TableFixture& t) { t.further_value() = "-6"; }); },
     fixture_output(0, 3, 2, 2), "", 0},
    {"NextStateMinusOne",
     [] { return fixture_text([](TableFixture& t) { t.next_state(3, 92) = "-1"; }); },
     fixture_output(0, -1, 2, 2), "", 0},
    {"NextStateLargestUnsigned",
     [] { return fixture_text([](TableFixture& t) { t.next_state(3, 92) = "4294967295"; }); },
     fixture_output(0, -1, 2, 2), "", 0},
    {"NextStateAboveInt",
     [] { return fixture_text([](TableFixture& t) { t.next_state(3, 67) = "3000000000"; }); },
     fixture_output(0, 3, -1294967296, 2), "", 0},
    {"NextStateWrapsToOne",
     [] { return fixture_text([](TableFixture& t) { t.next_state(3, 67) = "-4294967295"; }); },
     fixture_output(0, 3, 1, 2), "", 0},
    {"PlusSign", [] { return fixture_text([](TableFixture& t) { t.next_state(0, 2) = "+7"; }); },
     fixture_output(0, 3, 2, 7), "", 0},
    {"LeadingZeros",
     [] { return fixture_text([](TableFixture& t) { t.next_state(0, 2) = "007"; }); },
     fixture_output(0, 3, 2, 7), "", 0},
    {"UnusualSpellings", [] { return generated("--unusual-spellings"); }, sample_output, "", 0},
    {"SymbolMinusOne", [] { return fixture_text([](TableFixture& t) { t.symbol(1, 4) = "-1"; }); },
     "", "sig10.dfa: transition block 1, triple 4: symbol 4294967295 outside 0..255\n", 1},
    {"StateCountMinusZero",
     [] { return fixture_text([](TableFixture& t) { t.state_count() = "-0"; }); }, "",
     "sig10.dfa: state count 0 is below the minimum of 4\n", 1},
    {"StateCountMinusOne",
     [] { return fixture_text([](TableFixture& t) { t.state_count() = "-1"; }); }, "",
     "sig10.dfa: state count 4294967295 is above 2147483647\n", 1},
    {"UnsignedTooLarge",
     [] { return fixture_text([](TableFixture& t) { t.from_state(2, 5) = "4294967296"; }); }, "",
     "sig10.dfa: transition block 2, triple 5: from-state is above 4294967295\n", 1},
    {"SignedTooLarge",
     [] { return fixture_text([](TableFixture& t) { t.start_state() = "2147483648"; }); }, "",
     "sig10.dfa: start state is above 2147483647\n", 1},
    {"Symbol256", [] { return fixture_text([](TableFixture& t) { t.symbol(1, 4) = "256"; }); }, "",
     "sig10.dfa: transition block 1, triple 4: symbol 256 outside 0..255\n", 1},
    {"FewerThanFourStates", [] { return TableFixture(3).text(); }, "",
     "sig10.dfa: state count 3 is below the minimum of 4\n", 1},
    {"HugeCountShortFile",
     [] { return fixture_text([](TableFixture& t) { t.state_count() = "2000000000"; }); }, "",
     "sig10.dfa: transition block 4, triple 0: from-state missing (file ends early)\n", 1},
    {"CountAboveInt",
     [] { return fixture_text([](TableFixture& t) { t.accepting_count() = "2147483648"; }); }, "",
     "sig10.dfa: accepting-state count 2147483648 is above 2147483647\n", 1},
};

class ProbeRun : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeRun, PrintsExactlyWhatIsExpected) {
    const ProbeCase& test = GetParam();
    // Each case gets its own sandbox, so neither a table nor the PAUSE marker carries over from
    // another case.
    ProbeSandbox sandbox;
    // MissingFile yields nullopt, so no sig10.dfa is written at all.
    if (const std::optional<std::string> table = test.table()) {
        write_file(sandbox.work_dir() / "sig10.dfa", *table);
    }
    const ProbeResult result = sandbox.run();
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.err, test.err);
    EXPECT_EQ(result.status, test.status);
    // The marker must exist exactly when the expected status is 0.
    EXPECT_EQ(result.paused, test.status == 0) << "PAUSE runs after a successful probe only";
}

INSTANTIATE_TEST_SUITE_P(Dfaprobe, ProbeRun, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             // gtest uses this as the test's name, so case names must be unique
                             // and made only of letters, digits and underscores.
                             return info.param.name;
                         });

TEST(Dfaprobe, ReportsAllocationFailureAsOutOfMemory) {
    // The data limit would also apply to the sanitizer runtime, which does not start under it.
    if (sanitized) GTEST_SKIP() << "sanitizer runtimes do not start under a small data limit";
    // A million pair records need at least 12 MB of heap (16 MB with 64-bit
    // pointers), well above the 8 MiB allowed; the file has 4 MB.
    std::string table = "4 1000000\n";
    // Each "0 0\n" is 4 bytes, so the file is the 10-byte header plus 4,000,000 bytes.
    for (int i = 0; i < 1000000; ++i) table += "0 0\n";
    ProbeSandbox sandbox;
    write_file(sandbox.work_dir() / "sig10.dfa", table);
    // 8 << 20 is 8,388,608 bytes, that is 8 MiB.
    const ProbeResult result = sandbox.run(8 << 20);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "out of memory: Cannot allocate memory\n");
    EXPECT_EQ(result.status, 1);
    // A failed probe must not reach PAUSE.
    EXPECT_FALSE(result.paused);
}

TEST(GenDfa, DefaultsReproduceTheShippedSample) {
    // Generating without options must reproduce the shipped sample byte for byte, which ties the
    // ShippedSample case to the generated cases.
    EXPECT_EQ(generate(""), read_file(SAMPLE_TABLE_PATH));
}

}  // namespace
