#pragma once
// The measuring harness shared by every benchmark program: trials of the
// library and of its baselines run alternately in one process, and each
// figure is printed as a markdown table row and a FIGURE line for tools.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// What one trial measured: its figure and, for a trial that ran a process of
// its own, what that process used (0 when no process was measured).
struct Sample {
    Sample(double value, double peakBytes = 0, double cpuSeconds = 0)
        : value(value), peakBytes(peakBytes), cpuSeconds(cpuSeconds) {}
    double value;
    double peakBytes;   // peak resident memory
    double cpuSeconds;  // user and system time
};

// Runs a scenario once and measures it.
using Trial = std::function<Sample()>;

// The command line every benchmark program takes: nothing, or --quick.
struct Options {
    bool quick = false;

    // The number of measured rounds per figure.
    int rounds() const { return quick ? 5 : 11; }
    // A size or count: the full one, or the shortened one under --quick.
    template <typename Count>
    Count pick(Count full, Count shortened) const {
        return quick ? shortened : full;
    }
};

// Exits with a usage message on anything but an empty command line or --quick.
Options parseOptions(int argc, char** argv);

// Whether this process may run on one CPU only (as under `taskset -c 0`).
bool pinnedToOneCpu();

// Calls run(trial, kept) for every trial once per round, the first round
// being a warm-up whose results are not kept. The order rotates from round to
// round, so that the drift of a shared machine falls on all trials alike. A
// trial running longer than two minutes ends the process.
void runAlternately(std::size_t trials, int rounds,
                    const std::function<void(std::size_t trial, bool kept)>& run);

// Runs the trials alternately (see runAlternately) and returns the results of
// each trial, in round order.
template <typename Result>
std::vector<std::vector<Result>> alternate(const std::vector<std::function<Result()>>& trials,
                                           int rounds) {
    std::vector<std::vector<Result>> results(trials.size());
    runAlternately(trials.size(), rounds, [&](std::size_t trial, bool kept) {
        Result result = trials[trial]();
        if (kept) results[trial].push_back(std::move(result));
    });
    return results;
}

inline std::vector<std::vector<Sample>> alternate(const std::vector<Trial>& trials, int rounds) {
    return alternate<Sample>(trials, rounds);
}

// One measure of every result, e.g. each(samples, &Sample::value).
template <typename Result>
std::vector<double> each(const std::vector<Result>& results, double Result::*measure) {
    std::vector<double> values;
    for (const Result& result : results) values.push_back(result.*measure);
    return values;
}

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

private:
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// How sample values are shown: value × scale, followed by the symbol. A
// sample that is a time per item (perItem) is shown as a rate instead,
// scale / value, so that its ratio stays the library's time over the
// baseline's, that is the baseline's rate over the library's.
struct Unit {
    const char* symbol;
    double scale;
    bool perItem = false;

    double shown(double value) const { return perItem ? scale / value : value * scale; }
};

inline const Unit MICROSECONDS{"µs", 1e6};
inline const Unit MILLISECONDS{"ms", 1e3};
inline const Unit GIB_PER_SECOND{"GiB/s", 1.0 / (1u << 30)};
inline const Unit MEBIBYTES{"MiB", 1.0 / (1u << 20)};
inline const Unit KIBIBYTES{"KiB", 1.0 / (1u << 10)};
// Thousands of items per second, from seconds per item.
inline const Unit THOUSANDS_PER_SECOND{"k/s", 1e-3, true};

// What a figure is judged against. A target decides "met?"; a goal is shown
// and judged in the table, but tools see the figure as reported only.
class Target {
public:
    static Target atMost(double limit) { return {Kind::AT_MOST, limit, true}; }
    static Target atLeast(double limit) { return {Kind::AT_LEAST, limit, true}; }
    static Target goalAtMost(double limit) { return {Kind::AT_MOST, limit, false}; }
    static Target report() { return {Kind::NONE, 0, false}; }

    bool isMetBy(double ratio) const;
    // As the table shows it, e.g. "≤ 1.05" or "report (goal ≤ 1.5)".
    std::string describe() const;
    // "yes", "NO", "goal met", "goal missed" or "—".
    std::string verdict(double ratio) const;
    // As the FIGURE line shows it: "<=1.05", ">=0.97" or "report".
    std::string forTools() const;

private:
    enum class Kind { AT_MOST, AT_LEAST, NONE };
    Target(Kind kind, double limit, bool binding) : kind(kind), limit(limit), binding(binding) {}

    Kind kind;
    double limit;
    bool binding;
};

// Prints one figure: the library's and the baseline's medians with their
// ranges, and the ratio of the medians (library / baseline) with the range of
// the ratios of the rounds. A median ignores the trials that a burst of
// other work on the machine slowed down, as long as they are few.
void printFigure(const std::string& name, const Unit& unit, const std::vector<double>& library,
                 const std::vector<double>& baseline, const Target& target);

// Prints a figure that has no baseline; its ratio column holds the median
// itself, in seconds.
void printAbsolute(const std::string& name, const Unit& unit, const std::vector<double>& seconds,
                   const Target& target);

// Prints, for rounds that fall into two modes (a slow and a fast one), how
// many of the library's rounds and of the baseline's lie in the upper cluster
// of their shown values, pooled. The clusters are the split of the sorted
// values with the least sum of squared distances from each cluster's mean,
// and a round is in the upper one when it lies above the midpoint of the two
// means. The ratio column and the FIGURE line hold the library's share.
void printUpperShare(const std::string& name, const Unit& unit, const std::vector<double>& library,
                     const std::vector<double>& baseline);

// Measures the library against one baseline in alternating rounds and prints
// the figure, announcing it first.
void compare(const std::string& name, const Unit& unit, const Trial& library, const Trial& baseline,
             const Target& target, int rounds);

// Announces on standard error what is being measured, so a long run shows
// progress without mixing into the results on standard output.
void announce(const std::string& what);

}  // namespace bench
