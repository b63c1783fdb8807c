// Building a pipeline of N blocks from the text of its pipeline file, as the runner does:
// the text parsed and checked by the runner's own reader (parse_pipeline, its duplicate-key
// check included), then each block added by type and name with its configuration, each
// connection made by names, and every output recorded by one recorder, then setup()
// ("PipelineSetup": a chain of N ValueSources, each one's value_out feeding the next one's
// trigger_in); and N MotionStatOut blocks, each with a reader registered on one datacache
// cache ("DatacacheSetup"), since the driver keeps every reader of a cache. The text is
// made before the clock starts: what is measured is reading it and building from it.
//
// Set-up must be linear. The binary fails when 10,000 blocks take more than 1.1 times the
// instructions per block of 1,000, counted by callgrind (it runs itself again under
// valgrind, with --build_once=N [--readers]; --sizes=A,B,... counts those sizes instead):
// a count is the same on a loaded machine, and sees only work that grows. The fair
// comparison is the pipeline against itself at another size: any cost that grows faster
// than the blocks (a scan per block, a look-up in a structure that grows) shows as a ratio
// over 1. Time per block is printed too, from interleaved rounds (ten pipelines of 1,000
// blocks, then one of 10,000, --rounds=K of them, 5 by default; the median round), and
// not checked: a block holds about 3 KiB, so 10,000 of them outgrow a 32 MiB shared L3
// where 1,000 do not, and their time per block is about twice as much for the same
// instructions. Tearing down is timed apart ("teardown_per_block").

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
#include "instruction_count.h"
#include "motion_stat_out.h"
#include "pipeline_file.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/runtime.h"

namespace {

using namespace Vistrel;

constexpr const char* kFrameTimestamp = "/prefix/well-known.xi/frame_timestamp";

bool g_failed = false;

using Clock = std::chrono::steady_clock;

// The file of a chain of ValueSources publishing frame times, every output recorded.
std::string chain_text(int blocks) {
    std::string text = R"({"plugins": [], "record": "all", "blocks": [)";
    for (int k = 0; k < blocks; ++k) {
        text += k == 0 ? "\n" : ",\n";
        text += R"(  {"name": "b)" + std::to_string(k) +
                R"(", "type": "ValueSource", "config": {"datatype": ")" + kFrameTimestamp +
                R"(", "value": "[1, 0]"}})";
    }
    text += "\n], \"connections\": [";
    for (int k = 1; k < blocks; ++k) {
        text += k == 1 ? "\n" : ",\n";
        text += "  [\"b" + std::to_string(k - 1) + ".value_out\", \"b" + std::to_string(k) +
                ".trigger_in\"]";
    }
    return text + "\n]}\n";
}

// The file of N MotionStatOut blocks.
std::string readers_text(int blocks) {
    std::string text = R"({"plugins": [], "blocks": [)";
    for (int k = 0; k < blocks; ++k) {
        text += k == 0 ? "\n" : ",\n";
        text += R"(  {"name": "m)" + std::to_string(k) + R"(", "type": "MotionStatOut"})";
    }
    return text + "\n]}\n";
}

// What the runner does with a file's text: read it, add the blocks, make the connections,
// record what it asks for, set up.
std::unique_ptr<runtime::Pipeline> build_from_text(runtime::Registry& registry,
                                                   const std::string& text) {
    const runner::PipelineSpec spec = runner::parse_pipeline(text, "setup.json");
    auto pipeline_owner = std::make_unique<runtime::Pipeline>(registry, InitTools{});
    runtime::Pipeline& pipeline = *pipeline_owner;
    for (const runner::BlockSpec& block : spec.blocks) {
        pipeline.add(block.type, block.name, block.config);
    }
    for (const runner::ConnectionSpec& c : spec.connections) {
        pipeline.connect(c.from.block, c.from.port, c.to.block, c.to.port);
    }
    if (spec.record_all) {
        auto* recorder = dynamic_cast<builtin::Recorder*>(&pipeline.add("Recorder", "record"));
        for (const runner::BlockSpec& block : spec.blocks) {
            Block* source = pipeline.find(block.name);
            for (const auto& name : source->get_outport_names()) {
                const std::string port = block.name + "." + name;
                recorder->add_input(port, source->get_outport(name)->get_datatype(), block.name,
                                    name);
                pipeline.connect(block.name, name, "record", port);
            }
        }
    }
    pipeline.setup();
    return pipeline_owner;
}

// What a benchmark builds: its pipeline of N blocks, which holds `extra` more (a recorder).
struct Shape {
    std::string (*text)(int);
    std::size_t extra;
};
constexpr Shape kChain{chain_text, 1};
constexpr Shape kReaders{readers_text, 0};

// The building time of the shape's pipeline; the teardown's is added to `teardown`.
double build(const Shape& shape, runtime::Registry& registry, int blocks, double& teardown) {
    const std::string text = shape.text(blocks);
    const auto start = Clock::now();
    auto pipeline = build_from_text(registry, text);
    const auto built = Clock::now();
    if (pipeline->blocks().size() != static_cast<std::size_t>(blocks) + shape.extra) {
        g_failed = true;
    }
    const auto checked = Clock::now();
    pipeline.reset();
    teardown += std::chrono::duration<double>(Clock::now() - checked).count();
    return std::chrono::duration<double>(built - start).count();
}

// One descriptor per reader, and the cache they read.
bool prepare_readers(int blocks) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
        files.rlim_max < static_cast<rlim_t>(blocks) + 100) {
        return false;
    }
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    datacache_standin::reset();
    datacache_standin::enable_channel(0);
    datacache_standin::create_cache(0, "motion_stat", sizeof(motion_stat_datacache_type), 512);
    return true;
}

void time_setup(benchmark::State& state, runtime::Registry& registry, const Shape& shape) {
    const int blocks = static_cast<int>(state.range(0));
    double teardown = 0;
    for (auto _ : state) {
        state.SetIterationTime(build(shape, registry, blocks, teardown));
    }
    const double count = static_cast<double>(state.iterations()) * blocks;
    state.counters["per_block"] =
        benchmark::Counter(count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["teardown_per_block"] = teardown / count;
}

void datacache_setup(benchmark::State& state) {
    if (!prepare_readers(static_cast<int>(state.range(0)))) {
        state.SkipWithError("too few descriptors allowed for one reader per block");
        return;
    }
    runtime::Registry registry;
    registry.register_block<MotionStatOut>("MotionStatOut");
    time_setup(state, registry, kReaders);
}

void pipeline_setup(benchmark::State& state) {
    builtin::RunHooks hooks;
    runtime::Registry registry;
    builtin::register_builtin_blocks(registry, hooks);
    time_setup(state, registry, kChain);
}

}  // namespace

// Instructions per block at each of `sizes` (1,000 and 10,000 by default), each kind; false
// when one grows past 1.1 times the first size's or cannot be counted.
bool check_instructions(const std::vector<int>& sizes) {
    struct Kind {
        const char* name;
        std::vector<std::string> flags;
    };
    const Kind kinds[] = {{"PipelineSetup", {}}, {"DatacacheSetup", {"--readers"}}};
    bool ok = true;
    for (const Kind& kind : kinds) {
        std::vector<double> per_block;
        std::string why;
        for (std::size_t k = 0; k < sizes.size() && why.empty(); ++k) {
            std::vector<std::string> args = kind.flags;
            args.push_back("--build_once=" + std::to_string(sizes[k]));
            const auto counted =
                bench_support::counted_instructions("*build_from_text*", args, why);
            per_block.push_back(counted ? static_cast<double>(*counted) / sizes[k] : 0);
        }
        if (!why.empty()) {
            std::printf("%s instructions: not counted: %s\n", kind.name, why.c_str());
            ok = false;
            continue;
        }
        std::printf("%s instructions per block, from the file's text:", kind.name);
        double worst = 1;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            std::printf("%s %.0f with %d blocks", k == 0 ? "" : ",", per_block[k], sizes[k]);
            worst = std::max(worst, per_block[k] / per_block[0]);
        }
        const bool within = worst <= 1.1;
        std::printf(": at most %.3fx the first (counted by callgrind)%s\n", worst,
                    within ? "" : "  GROWS");
        ok = ok && within;
    }
    return ok;
}

// Per-block set-up times of 1,000 and 10,000 blocks, one round after the other; the median
// ratio's round.
struct Round {
    double per_small;
    double per_large;
    double ratio() const { return per_large / per_small; }
};

Round median_round(runtime::Registry& registry, const Shape& shape, int rounds) {
    std::vector<Round> measured;
    double teardown = 0;
    for (int r = 0; r < rounds; ++r) {
        double small = 0;
        for (int k = 0; k < 10; ++k) {
            small += build(shape, registry, 1000, teardown);
        }
        const double large = build(shape, registry, 10000, teardown);
        measured.push_back({small * 1e9 / 10000, large * 1e9 / 10000});
    }
    std::sort(measured.begin(), measured.end(),
              [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
    return measured[measured.size() / 2];
}

int main(int argc, char** argv) {
    int rounds = 5;
    int build_once = 0;
    bool readers_only = false;
    std::vector<int> sizes = {1000, 10000};
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strncmp(argv[k], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[k] + 9));
        } else if (std::strncmp(argv[k], "--build_once=", 13) == 0) {
            build_once = std::max(1, std::atoi(argv[k] + 13));
        } else if (std::strncmp(argv[k], "--sizes=", 8) == 0) {
            sizes.clear();
            for (const char* at = argv[k] + 8; *at != '\0';) {
                char* end = nullptr;
                sizes.push_back(std::max(1, static_cast<int>(std::strtol(at, &end, 10))));
                at = *end == ',' ? end + 1 : end;
                if (end == at && *at != '\0') {
                    break;
                }
            }
        } else if (std::strcmp(argv[k], "--readers") == 0) {
            readers_only = true;
        } else {
            args.push_back(argv[k]);
        }
    }
    if (build_once > 0) {
        builtin::RunHooks hooks;
        runtime::Registry registry;
        if (readers_only) {
            registry.register_block<MotionStatOut>("MotionStatOut");
            if (!prepare_readers(build_once)) {
                std::fprintf(stderr, "too few descriptors allowed for %d readers\n", build_once);
                return 1;
            }
        } else {
            builtin::register_builtin_blocks(registry, hooks);
        }
        const Shape& shape = readers_only ? kReaders : kChain;
        const std::string text = shape.text(build_once);
        const auto pipeline = build_from_text(registry, text);
        return pipeline->blocks().size() == static_cast<std::size_t>(build_once) + shape.extra ? 0
                                                                                               : 1;
    }
    bool check_ratio = true;
    if (!bench_support::initialize(static_cast<int>(args.size()), args.data(), check_ratio)) {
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    builtin::RunHooks hooks;
    runtime::Registry builtins;
    builtin::register_builtin_blocks(builtins, hooks);
    runtime::Registry readers;
    readers.register_block<MotionStatOut>("MotionStatOut");
    std::vector<std::pair<const char*, Round>> results;
    results.emplace_back("PipelineSetup", median_round(builtins, kChain, rounds));
    if (prepare_readers(10000)) {
        results.emplace_back("DatacacheSetup", median_round(readers, kReaders, rounds));
    }

    for (const auto& [name, round] : results) {
        std::printf(
            "%s per block: %.0f ns with 1,000 blocks, %.0f ns with 10,000: %.2fx "
            "(median of %d interleaved rounds; not checked)\n",
            name, round.per_small, round.per_large, round.ratio(), rounds);
    }
    return check_instructions(sizes) && !g_failed ? 0 : 1;
}
