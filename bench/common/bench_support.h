#pragma once

// The part of a benchmark binary that checks a timing ratio: its command line, and the
// fastest repetition of each benchmark (the one least disturbed by other load on the
// machine), which is what the ratio is taken of.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

// Hands the command line without --no_ratio_check to the benchmark library. Returns false
// when it has arguments the library does not know; `check_ratio` is false with that flag
// or with VISTREL_BENCH_NO_RATIO_CHECK=1 (timings on a shared machine are noise).
inline bool initialize(int argc, char** argv, bool& check_ratio) {
    const char* no_check = std::getenv("VISTREL_BENCH_NO_RATIO_CHECK");
    check_ratio = no_check == nullptr || std::strcmp(no_check, "1") != 0;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_ratio_check") == 0) {
            check_ratio = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// What follows a ratio: "TOO SLOW" when it fails its check, and when the check is off,
// that the ratio was not checked (over its limit or not).
inline const char* verdict(bool within_limit, bool checked) {
    if (checked) {
        return within_limit ? "" : "  TOO SLOW";
    }
    return within_limit ? "  (not checked)" : "  (over the limit; not checked)";
}

// The library colours only the reporter it makes itself; one of ours does so only on a
// terminal, so that a pipe or a file gets no escape codes.
inline benchmark::ConsoleReporter::OutputOptions console_options() {
    const char* term = std::getenv("TERM");
    const bool colour =
        isatty(STDOUT_FILENO) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
    return colour ? benchmark::ConsoleReporter::OO_ColorTabular
                  : benchmark::ConsoleReporter::OO_Tabular;
}

// Five repetitions, shown as aggregates with a "min" among them.
inline benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b) {
    return b->Repetitions(5)->DisplayAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Prints as usual and keeps the fastest time of each benchmark, by its name and arguments
// ("FovReader/block", "PipelineSetup/1000").
class FastestCollector : public benchmark::ConsoleReporter {
  public:
    FastestCollector() : ConsoleReporter(console_options()) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool fastest = run.run_type == Run::RT_Iteration || run.aggregate_name == "min";
            if (run.error_occurred || !fastest) {
                continue;
            }
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                key += "/" + run.run_name.args;
            }
            const double t = run.GetAdjustedRealTime();
            auto [it, inserted] = times_.emplace(key, t);
            if (!inserted && t < it->second) {
                it->second = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return times_; }

  private:
    std::map<std::string, double> times_;
};

}  // namespace bench_support
