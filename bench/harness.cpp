/*
 * Implements the measuring harness. runAlternately runs the trials in rotating order, with a
 * warm-up round first and a SIGALRM limit on each trial. The print functions then turn the kept
 * values into one markdown row and one FIGURE line each, through printRow. printFigure,
 * printAbsolute and printUpperShare differ in what fills the baseline and ratio columns: medians
 * with per-round ratios, a bare median in seconds, or counts above a two-cluster threshold. Unit
 * only changes how values are shown; judged numbers stay in raw units except in printUpperShare,
 * which clusters the shown values.
 */
#include "harness.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace bench {

namespace {

// A trial that hangs (a lost datagram, a server that never answers) ends the
// process through the default action of SIGALRM instead of stalling the run.
constexpr unsigned TRIAL_LIMIT_SECONDS = 120;

// Takes the vector by value so that sorting leaves the caller's round order alone; an even count
// averages the two middle values, e.g. {1, 3, 4, 9} gives 3.5. Expects at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Three significant digits, never in exponent form.
std::string formatNumber(double value) {
    const double magnitude = value < 0 ? -value : value;
    // For example 123.4 prints as "123", 12.34 as "12.3" and 0.01234 as "0.012", so values below
    // 0.1 keep fewer than three significant digits.
    const int decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : magnitude >= 1 ? 2 : 3;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Limits are written with two decimals, as in "<=1.05".
std::string formatLimit(double limit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", limit);
    return text;
}

// "middle [lowest–highest] unit", where middle stands for all the values.
std::string formatSpread(double middle, const std::vector<double>& values, const Unit& unit) {
    const auto [first, last] = std::minmax_element(values.begin(), values.end());
    // A time per item shown as a rate turns the order round.
    const double lowest = std::min(unit.shown(*first), unit.shown(*last));
    const double highest = std::max(unit.shown(*first), unit.shown(*last));
    // For example, MILLISECONDS with values {0.010, 0.012, 0.011} and middle 0.011 gives "11.0
    // [10.0–12.0] ms".
    std::string text = formatNumber(unit.shown(middle)) + " [" + formatNumber(lowest) + "–" +
                       formatNumber(highest) + "]";
    // The ratio column passes Unit{"", 1}, whose empty symbol adds no trailing space.
    if (*unit.symbol != '\0') text += std::string(" ") + unit.symbol;
    return text;
}

// The table row and the FIGURE line; `judged` is the number compared with
// the target, whose unit (if any) is `targetUnit`.
void printRow(const std::string& name, const std::string& library, const std::string& baseline,
              const std::string& ratio, const Target& target, double judged,
              const std::string& targetUnit = "") {
    // targetUnit is appended straight after describe(), so printAbsolute's " s" yields e.g. "≤
    // 0.50 s".
    std::printf("| %s | %s | %s | %s | %s%s | %s |\n", name.c_str(), library.c_str(),
                baseline.c_str(), ratio.c_str(), target.describe().c_str(), targetUnit.c_str(),
                target.verdict(judged).c_str());
    // %.6g gives tools more precision than the table's three-digit rounding.
    std::printf("FIGURE %s %.6g %s\n", name.c_str(), judged, target.forTools().c_str());
    std::fflush(stdout);
}

// The midpoint between the means of the lower and the upper cluster of the
// values, split where the sum of squared distances from each cluster's mean
// is least.
double midpointOfTwoClusters(std::vector<double> values) {
    // Each split leaves at least one value on either side; leastSpread -1 means no split has been
    // scored yet, and the strict < keeps the earliest of equal splits. With fewer than two values
    // the loop never runs, and the result is the lone value, or 0 when empty. For example {1, 2,
    // 10, 11}: split 2 scores 0.5 + 0.5 = 1, while splits 1 and 3 score about 48.7, so the
    // midpoint is (1.5 + 10.5) / 2 = 6. Rescanning both sides per split makes this quadratic in
    // the count.
    std::sort(values.begin(), values.end());
    const auto meanAndSpread = [&](std::size_t begin, std::size_t end) {
        double sum = 0;
        for (std::size_t index = begin; index < end; ++index) sum += values[index];
        const double mean = sum / static_cast<double>(end - begin);
        double squares = 0;
        for (std::size_t index = begin; index < end; ++index)
            squares += (values[index] - mean) * (values[index] - mean);
        return std::pair<double, double>(mean, squares);
    };
    double midpoint = values.empty() ? 0 : values.front();
    double leastSpread = -1;
    for (std::size_t split = 1; split < values.size(); ++split) {
        const auto [lowerMean, lowerSpread] = meanAndSpread(0, split);
        const auto [upperMean, upperSpread] = meanAndSpread(split, values.size());
        if (leastSpread < 0 || lowerSpread + upperSpread < leastSpread) {
            leastSpread = lowerSpread + upperSpread;
            midpoint = (lowerMean + upperMean) / 2;
        }
    }
    return midpoint;
}

// Strictly above: a value equal to the threshold counts in the lower cluster.
std::size_t countAbove(double threshold, const std::vector<double>& values) {
    return static_cast<std::size_t>(std::count_if(
        values.begin(), values.end(), [threshold](double value) { return value > threshold; }));
}

// "4 of 45 rounds"
std::string formatCountAbove(double threshold, const std::vector<double>& values) {
    return std::to_string(countAbove(threshold, values)) + " of " + std::to_string(values.size()) +
           " rounds";
}

std::vector<double> shownValues(const Unit& unit, const std::vector<double>& values) {
    std::vector<double> shown;
    for (double value : values) shown.push_back(unit.shown(value));
    return shown;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
    Options options;
    // Any other arguments end the process with status 2 instead of returning.
    if (argc == 2 && std::strcmp(argv[1], "--quick") == 0) {
        options.quick = true;
    } else if (argc != 1) {
        std::cerr << "usage: " << argv[0] << " [--quick]\n";
        std::exit(2);
    }
    return options;
}

bool pinnedToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failing sched_getaffinity reads as not pinned.
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

void runAlternately(std::size_t trials, int rounds,
                    const std::function<void(std::size_t trial, bool kept)>& run) {
    // Round -1 is the warm-up (kept false); each trial runs rounds + 1 times. The start shifts by
    // one each round: with 3 trials, round -1 runs 0,1,2, round 0 runs 1,2,0, and round 1 runs
    // 2,0,1.
    for (int round = -1; round < rounds; ++round) {
        const std::size_t first = static_cast<std::size_t>(round + 1) % trials;
        for (std::size_t step = 0; step < trials; ++step) {
            // Re-armed per trial, so the limit applies to one trial and not to a whole round.
            alarm(TRIAL_LIMIT_SECONDS);
            run((first + step) % trials, round >= 0);
            // Cancels the pending alarm so that time spent between trials never counts against the
            // limit.
            alarm(0);
        }
    }
}

bool Target::isMetBy(double ratio) const {
    switch (kind) {
        case Kind::AT_MOST:
            // A ratio exactly at the limit meets the target.
            return ratio <= limit;
        case Kind::AT_LEAST:
            return ratio >= limit;
        case Kind::NONE:
            break;
    }
    return true;
}

std::string Target::describe() const {
    if (kind == Kind::NONE) return "report";
    // formatLimit gives two decimals, so goalAtMost(1.5) reads "report (goal ≤ 1.50)".
    const std::string bound = (kind == Kind::AT_MOST ? "≤ " : "≥ ") + formatLimit(limit);
    return binding ? bound : "report (goal " + bound + ")";
}

std::string Target::verdict(double ratio) const {
    if (kind == Kind::NONE) return "—";
    if (binding) return isMetBy(ratio) ? "yes" : "NO";
    return isMetBy(ratio) ? "goal met" : "goal missed";
}

std::string Target::forTools() const {
    // Goals and report() both print "report", so the FIGURE line never carries a goal's limit.
    if (!binding) return "report";
    return (kind == Kind::AT_MOST ? "<=" : ">=") + formatLimit(limit);
}

void printFigure(const std::string& name, const Unit& unit, const std::vector<double>& library,
                 const std::vector<double>& baseline, const Target& target) {
    std::vector<double> ratios;
    // Rounds are paired by index, up to the shorter list.
    for (std::size_t round = 0; round < library.size() && round < baseline.size(); ++round)
        ratios.push_back(library[round] / baseline[round]);
    // The judged ratio is the ratio of the medians, which need not equal the median of the
    // per-round ratios. For example, library {10, 12, 11} ms against baseline {20, 22, 21} ms
    // gives 11 / 21, shown as "0.524".
    const double ratio = median(library) / median(baseline);
    printRow(name, formatSpread(median(library), library, unit),
             formatSpread(median(baseline), baseline, unit),
             formatSpread(ratio, ratios, Unit{"", 1}), target, ratio);
}

void printAbsolute(const std::string& name, const Unit& unit, const std::vector<double>& seconds,
                   const Target& target) {
    const double middle = median(seconds);
    char ratio[64];
    // Always six decimals in seconds, whatever the unit; e.g. a median of 0.0123 prints "0.012300
    // s". The judged value is raw seconds, so the target's limit is in seconds.
    std::snprintf(ratio, sizeof ratio, "%.6f s", middle);
    printRow(name, formatSpread(middle, seconds, unit), "—", ratio, target, middle, " s");
}

void printUpperShare(const std::string& name, const Unit& unit, const std::vector<double>& library,
                     const std::vector<double>& baseline) {
    const std::vector<double> shownLibrary = shownValues(unit, library);
    const std::vector<double> shownBaseline = shownValues(unit, baseline);
    // Pooling gives both series one shared threshold; for a perItem unit the shown values are
    // rates, so "above" means faster rounds.
    std::vector<double> pooled = shownLibrary;
    pooled.insert(pooled.end(), shownBaseline.begin(), shownBaseline.end());
    const double threshold = midpointOfTwoClusters(pooled);
    // An empty library gives a share of 0 rather than dividing by zero.
    const double share = library.empty()
                             ? 0
                             : static_cast<double>(countAbove(threshold, shownLibrary)) /
                                   static_cast<double>(library.size());
    printRow(name, formatCountAbove(threshold, shownLibrary),
             formatCountAbove(threshold, shownBaseline),
             formatNumber(share) + " (above " + formatNumber(threshold) + " " + unit.symbol + ")",
             Target::report(), share);
}

void compare(const std::string& name, const Unit& unit, const Trial& library, const Trial& baseline,
             const Target& target, int rounds) {
    announce(name);
    // samples[0] is the library and samples[1] the baseline, following the order of the list
    // passed in.
    const auto samples = alternate({library, baseline}, rounds);
    printFigure(name, unit, each(samples[0], &Sample::value), each(samples[1], &Sample::value),
                target);
}

void announce(const std::string& what) { std::cerr << "  measuring " << what << std::endl; }

}  // namespace bench
