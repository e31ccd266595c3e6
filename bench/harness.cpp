#include "harness.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace bench {

namespace {

// A trial that hangs (a lost datagram, a server that never answers) ends the
// process through the default action of SIGALRM instead of stalling the run.
constexpr unsigned TRIAL_LIMIT_SECONDS = 120;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Three significant digits, never in exponent form.
std::string formatNumber(double value) {
    const double magnitude = value < 0 ? -value : value;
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
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    std::string text = formatNumber(middle * unit.scale) + " [" +
                       formatNumber(*lowest * unit.scale) + "–" +
                       formatNumber(*highest * unit.scale) + "]";
    if (*unit.symbol != '\0') text += std::string(" ") + unit.symbol;
    return text;
}

// The table row and the FIGURE line; `judged` is the number compared with
// the target, whose unit (if any) is `targetUnit`.
void printRow(const std::string& name, const std::string& library, const std::string& baseline,
              const std::string& ratio, const Target& target, double judged,
              const std::string& targetUnit = "") {
    std::printf("| %s | %s | %s | %s | %s%s | %s |\n", name.c_str(), library.c_str(),
                baseline.c_str(), ratio.c_str(), target.describe().c_str(), targetUnit.c_str(),
                target.verdict(judged).c_str());
    std::printf("FIGURE %s %.6g %s\n", name.c_str(), judged, target.forTools().c_str());
    std::fflush(stdout);
}

}  // namespace

Options parseOptions(int argc, char** argv) {
    Options options;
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
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

std::vector<std::vector<Sample>> alternate(const std::vector<Trial>& trials, int rounds) {
    std::vector<std::vector<Sample>> samples(trials.size());
    for (int round = -1; round < rounds; ++round) {
        const std::size_t first = static_cast<std::size_t>(round + 1) % trials.size();
        for (std::size_t step = 0; step < trials.size(); ++step) {
            const std::size_t trial = (first + step) % trials.size();
            alarm(TRIAL_LIMIT_SECONDS);
            const Sample sample = trials[trial]();
            alarm(0);
            if (round >= 0) samples[trial].push_back(sample);
        }
    }
    return samples;
}

std::vector<double> each(const std::vector<Sample>& samples, double Sample::*measure) {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.*measure);
    return values;
}

bool Target::isMetBy(double ratio) const {
    switch (kind) {
        case Kind::AT_MOST:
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
    const std::string bound = (kind == Kind::AT_MOST ? "≤ " : "≥ ") + formatLimit(limit);
    return binding ? bound : "report (goal " + bound + ")";
}

std::string Target::verdict(double ratio) const {
    if (kind == Kind::NONE) return "—";
    if (binding) return isMetBy(ratio) ? "yes" : "NO";
    return isMetBy(ratio) ? "goal met" : "goal missed";
}

std::string Target::forTools() const {
    if (!binding) return "report";
    return (kind == Kind::AT_MOST ? "<=" : ">=") + formatLimit(limit);
}

void printFigure(const std::string& name, const Unit& unit, const std::vector<double>& library,
                 const std::vector<double>& baseline, const Target& target) {
    std::vector<double> ratios;
    for (std::size_t round = 0; round < library.size() && round < baseline.size(); ++round)
        ratios.push_back(library[round] / baseline[round]);
    const double ratio = median(library) / median(baseline);
    printRow(name, formatSpread(median(library), library, unit),
             formatSpread(median(baseline), baseline, unit),
             formatSpread(ratio, ratios, Unit{"", 1}), target, ratio);
}

void printAbsolute(const std::string& name, const Unit& unit, const std::vector<double>& seconds,
                   const Target& target) {
    const double middle = median(seconds);
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.6f s", middle);
    printRow(name, formatSpread(middle, seconds, unit), "—", ratio, target, middle, " s");
}

void compare(const std::string& name, const Unit& unit, const Trial& library, const Trial& baseline,
             const Target& target, int rounds) {
    announce(name);
    const auto samples = alternate({library, baseline}, rounds);
    printFigure(name, unit, each(samples[0], &Sample::value), each(samples[1], &Sample::value),
                target);
}

void announce(const std::string& what) { std::cerr << "  measuring " << what << std::endl; }

}  // namespace bench
