// The record codec on the shapes the pipelines carry: a record with a float vector built
// from JSON and freed (value and frame sources), and the same record written as JSON text
// into a fixed room and into a string (the recorder), with a string vector beside it.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vistrel/record_codec.h"

namespace {

using Vistrel::codec::Layout;
using Vistrel::codec::Record;

const char* const kExposure = "[0.01, [2.0, 1.0, 0.333333343, 4.5, 8.25, 16.0, 0.125, 1.5]]";
const char* const kTexts = R"(["plain", "a string too long for the small-string buffer", ""])";

void build(benchmark::State& state, const char* signature, const char* text) {
    const Layout layout = Layout::parse(signature);
    const nlohmann::json value = nlohmann::json::parse(text);
    for (auto _ : state) {
        Record record(layout, value);
        benchmark::DoNotOptimize(record.data());
    }
}

void write_span(benchmark::State& state, const char* signature, const char* text) {
    const Record record(Layout::parse(signature), nlohmann::json::parse(text));
    char room[512];
    for (auto _ : state) {
        char* end =
            Vistrel::codec::append_json(room, room + sizeof room, record.layout(), record.data());
        benchmark::DoNotOptimize(end);
    }
}

void write_string(benchmark::State& state, const char* signature, const char* text) {
    const Record record(Layout::parse(signature), nlohmann::json::parse(text));
    std::string out;
    for (auto _ : state) {
        out.clear();
        Vistrel::codec::append_json(out, record.layout(), record.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void decode(benchmark::State& state, const char* signature, const char* text) {
    const Record record(Layout::parse(signature), nlohmann::json::parse(text));
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.to_json());
    }
}

}  // namespace

BENCHMARK_CAPTURE(build, fvf, "fvf", kExposure);
BENCHMARK_CAPTURE(build, vs, "vs", kTexts);
BENCHMARK_CAPTURE(write_span, fvf, "fvf", kExposure);
BENCHMARK_CAPTURE(write_string, fvf, "fvf", kExposure);
BENCHMARK_CAPTURE(write_string, vs, "vs", kTexts);
BENCHMARK_CAPTURE(decode, fvf, "fvf", kExposure);

BENCHMARK_MAIN();
