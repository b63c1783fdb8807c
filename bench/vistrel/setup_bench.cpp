// Building a pipeline of N blocks as the runner does from a file: each block added by type
// and name, each one's output connected to the next one's input by name, every output
// recorded by one recorder, then setup(). Time per block must not grow with N: the binary
// fails when 10,000 blocks cost more than 1.5 times as much per block as 1,000 (unless
// VISTREL_BENCH_NO_RATIO_CHECK=1 or --no_ratio_check). Tearing the pipeline down is timed
// apart ("teardown_per_block"): it is linear too, but its frees miss the caches more as the
// pipeline grows.
//
// The same for N MotionStatOut blocks, each with a reader registered on one datacache
// cache ("DatacacheSetup"): the driver keeps every reader of a cache, so its bookkeeping is
// held to the same 1.5 times.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "datacache_standin/control.h"
#include "motion_stat_out.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/runtime.h"

namespace {

using namespace Vistrel;

constexpr const char* kFrameTimestamp = "/prefix/well-known.xi/frame_timestamp";

bool g_failed = false;

using Clock = std::chrono::steady_clock;

// A chain of ValueSources publishing frame times: each one's value_out feeds the next
// one's trigger_in. Returns the time the building took; the teardown's is added to
// `teardown`.
double build(runtime::Registry& registry, int blocks, double& teardown) {
    const auto start = Clock::now();
    auto pipeline_owner = std::make_unique<runtime::Pipeline>(registry, InitTools{});
    runtime::Pipeline& pipeline = *pipeline_owner;
    BlockConfiguration config;
    config.set("datatype", std::string(kFrameTimestamp));
    config.set("value", std::string("[1, 0]"));
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(blocks));
    for (int k = 0; k < blocks; ++k) {
        names.push_back("b" + std::to_string(k));
        pipeline.add("ValueSource", names.back(), config);
    }
    for (int k = 1; k < blocks; ++k) {
        pipeline.connect(names[k - 1], "value_out", names[k], "trigger_in");
    }
    auto* recorder = dynamic_cast<builtin::Recorder*>(&pipeline.add("Recorder", "record"));
    for (const auto& name : names) {
        const std::string port = name + ".value_out";
        recorder->add_input(port, Datatype(kFrameTimestamp), name, "value_out");
        pipeline.connect(name, "value_out", "record", port);
    }
    pipeline.setup();
    const auto built = Clock::now();
    if (pipeline.blocks().size() != static_cast<std::size_t>(blocks) + 1) {
        g_failed = true;
    }
    const auto checked = Clock::now();
    pipeline_owner.reset();
    teardown += std::chrono::duration<double>(Clock::now() - checked).count();
    return std::chrono::duration<double>(built - start).count();
}

// N MotionStatOut blocks reading one cache, set up; returns the building's time.
double build_readers(runtime::Registry& registry, int blocks, double& teardown) {
    const auto start = Clock::now();
    auto pipeline = std::make_unique<runtime::Pipeline>(registry, InitTools{});
    for (int k = 0; k < blocks; ++k) {
        pipeline->add("MotionStatOut", "m" + std::to_string(k), BlockConfiguration{});
    }
    pipeline->setup();
    const auto built = Clock::now();
    if (pipeline->blocks().size() != static_cast<std::size_t>(blocks)) {
        g_failed = true;
    }
    const auto checked = Clock::now();
    pipeline.reset();
    teardown += std::chrono::duration<double>(Clock::now() - checked).count();
    return std::chrono::duration<double>(built - start).count();
}

void datacache_setup(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    // One descriptor per reader.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
        files.rlim_max < static_cast<rlim_t>(blocks) + 100) {
        state.SkipWithError("too few descriptors allowed for one reader per block");
        return;
    }
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    datacache_standin::reset();
    datacache_standin::enable_channel(0);
    datacache_standin::create_cache(0, "motion_stat", sizeof(motion_stat_datacache_type), 512);
    runtime::Registry registry;
    registry.register_block<MotionStatOut>("MotionStatOut");
    double teardown = 0;
    for (auto _ : state) {
        state.SetIterationTime(build_readers(registry, blocks, teardown));
    }
    const double count = static_cast<double>(state.iterations()) * blocks;
    state.counters["per_block"] =
        benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["teardown_per_block"] = teardown / count;
}

void pipeline_setup(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    builtin::RunHooks hooks;
    runtime::Registry registry;
    builtin::register_builtin_blocks(registry, hooks);
    double teardown = 0;
    for (auto _ : state) {
        state.SetIterationTime(build(registry, blocks, teardown));
    }
    const double count = static_cast<double>(state.iterations()) * blocks;
    state.counters["per_block"] =
        benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["teardown_per_block"] = teardown / count;
}

}  // namespace

int main(int argc, char** argv) {
    bool check_ratio = true;
    if (!bench_support::initialize(argc, argv, check_ratio)) {
        return 1;
    }
    bench_support::repeated(benchmark::RegisterBenchmark("PipelineSetup", pipeline_setup)
                                ->Arg(1000)
                                ->Arg(10000)
                                ->UseManualTime()
                                ->Unit(benchmark::kMillisecond));
    bench_support::repeated(benchmark::RegisterBenchmark("DatacacheSetup", datacache_setup)
                                ->Arg(1000)
                                ->Arg(10000)
                                ->UseManualTime()
                                ->Unit(benchmark::kMillisecond));
    bench_support::FastestCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    int status = g_failed ? 1 : 0;
    for (const char* name : {"PipelineSetup", "DatacacheSetup"}) {
        const auto small = collector.times().find(std::string(name) + "/1000");
        const auto large = collector.times().find(std::string(name) + "/10000");
        if (small == collector.times().end() || large == collector.times().end() ||
            small->second <= 0) {
            continue;
        }
        // Times are in milliseconds per pipeline.
        const double per_small = small->second * 1e6 / 1000;
        const double per_large = large->second * 1e6 / 10000;
        const double ratio = per_large / per_small;
        const bool ok = ratio <= 1.5;
        std::printf("%s per block: %.0f ns with 1,000 blocks, %.0f ns with 10,000: %.2fx%s\n", name,
                    per_small, per_large, ratio, bench_support::verdict(ok, check_ratio));
        if (!ok && check_ratio) {
            status = 1;
        }
    }
    return status;
}
