// dfaprobe loading a large table, against `wc -w` reading the same file and
// against the same probe built on the plain `istream >>` loader; dfaprobe's
// peak memory against the size of the tables it builds; and its peak memory
// on a pair-heavy table against that file's size. The tables (about 20 000
// states; a million pairs) are generated in the build tree.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "process.h"

namespace {

// The tables dfaprobe builds: a row of 256 ints and its pointer per state, a
// record of two ints and its pointer per pair.
double tableBytes(const std::string& path) {
    std::ifstream table(path);
    unsigned long states = 0;
    unsigned long pairs = 0;
    if (!(table >> states >> pairs)) throw std::runtime_error(path + ": no table header");
    return static_cast<double>(states * (256 * sizeof(int) + sizeof(int*)) +
                               pairs * (2 * sizeof(int) + sizeof(int*)));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Options options = bench::parseOptions(argc, argv);
    const std::string directory = DFA_TABLE_DIRECTORY;
    enum { PROBE, WORD_COUNT, STREAM_PROBE };

    bench::announce("dfa_load");
    const auto samples = bench::alternate(
        {[&] { return bench::timeProgram({DFAPROBE_PROGRAM}, directory); },
         [&] {
             return bench::timeProgram({"wc", "-w", "sig10.dfa"}, directory);
         },
         [&] { return bench::timeProgram({DFA_STREAM_PROBE_PROGRAM}, directory); }},
        options.pick(7, 3));
    using bench::Target;
    bench::printFigure(
        "dfa_load", bench::MILLISECONDS, bench::each(samples[PROBE], &bench::Sample::value),
        bench::each(samples[WORD_COUNT], &bench::Sample::value), Target::atMost(0.6));
    // 2.5 times as fast as the stream loader, as a ratio of times.
    bench::printFigure("dfa_load_vs_stream", bench::MILLISECONDS,
                       bench::each(samples[PROBE], &bench::Sample::value),
                       bench::each(samples[STREAM_PROBE], &bench::Sample::value),
                       Target::atMost(1 / 2.5));
    const double budget = tableBytes(directory + "/sig10.dfa") + 16 * 1024 * 1024;
    bench::printFigure("dfa_load_memory", bench::MEBIBYTES,
                       bench::each(samples[PROBE], &bench::Sample::peakBytes),
                       std::vector<double>(samples[PROBE].size(), budget), Target::atMost(1.0));

    bench::announce("dfa_load_pairs_memory");
    const std::string pairsDirectory = DFA_PAIRS_TABLE_DIRECTORY;
    const auto pairSamples =
        bench::alternate({[&] { return bench::timeProgram({DFAPROBE_PROGRAM}, pairsDirectory); }},
                         options.pick(7, 3));
    const auto fileBytes =
        static_cast<double>(std::filesystem::file_size(pairsDirectory + "/sig10.dfa"));
    bench::printFigure("dfa_load_pairs_memory", bench::MEBIBYTES,
                       bench::each(pairSamples[0], &bench::Sample::peakBytes),
                       std::vector<double>(pairSamples[0].size(), fileBytes), Target::atMost(2.5));
}
