// What `--trace` costs on the demo pipeline (examples/demo.json) run unpaced ("rate" 0,
// no "linger_ms": a linger would add the same idle wall time to both arms and hide the
// ratio), in each trace file format: Trace Event JSON (".json") and Perfetto's binary
// format (".perfetto-trace").
//
// The floor is the same run without a tracer: the same pipeline, the same frames, the same
// records written to a file, the same process and simulators; only the tracer is missing.
// That is the fair comparison because it is what a user compares: the run with and without
// `--trace`, so every cost of tracing (time stamps, noting events, spilling them, writing
// the file out at the end) is inside the traced arm and nothing else differs.
//
// Two measures, each in rounds that run the floor and then each format back to back, so
// that all see the machine at the same speed; of the rounds (--rounds=K, default 7; 0: none, only
// the library's benchmarks) the one with the median ratio is reported:
//   loop alone   the demo's loop in this process, 10,000 frames a run: with a tracer set,
//                against none; the trace file written out after the frames is timed
//                apart ("write") and reported with it
//   whole run    the whole `vistrel-run --frames 100000` on that pipeline, its records to a
//                file, with `--trace FILE` against without: start-up, simulators and
//                writing the file all included
// Pin the binary to two cores (`taskset -c 2,3`) so that the loop and the simulators'
// threads keep the same cores in both arms. It exits non-zero when, in the binary format,
// the whole run costs more than 1.2 times the floor or the loop alone more than 1.1 times
// (--no_ratio_check or VISTREL_BENCH_NO_RATIO_CHECK=1 skip those checks, for machines whose
// timings are not the point); the JSON format's ratios are reported, not checked. The
// benchmarks the library runs (DemoRun/*, Runner/*) count heap allocations, read and
// write system calls and the trace's bytes per frame; a frame that allocates with tracing
// off fails the binary. The caches the demo's "datacache" section makes are made here with
// one record each; its services run on a private bus.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "datacache_standin/control.h"
#include "ombrix/dbus.h"
#include "optics_service.h"
#include "pipeline_file.h"
#include "positioning_service.h"
#include "private_bus.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/host.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

extern char** environ;

namespace {

using namespace Vistrel;

// read- and write-family system calls of this process so far.
std::uint64_t io_syscalls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    std::uint64_t total = 0;
    while (in >> key >> value) {
        if (key == "syscr:" || key == "syscw:") {
            total += value;
        }
    }
    return total;
}

// The demo pipeline, built once and kept running between benchmark runs.
class Demo {
  public:
    Demo() {
        const runner::PipelineSpec spec =
            runner::load_pipeline(VISTREL_SOURCE_DIR "/examples/demo.json");
        datacache_standin::reset();
        if (const auto section = spec.sections.find("datacache"); section != spec.sections.end()) {
            for (const auto& cache : section->second.at("caches")) {
                const auto layout = codec::Layout::parse(cache.at("signature").get<std::string>());
                const std::string name = cache.at("name");
                datacache_standin::create_cache(0, name, static_cast<std::uint32_t>(layout.size()),
                                                cache.value("capacity", 64u));
                const codec::Record zero(layout);
                datacache_standin::write_record(0, name, zero.data(), layout.size(), {1, 0});
            }
        }
        bus_ = std::make_unique<sim::PrivateBus>();
        positioning_ = std::make_unique<sim::PositioningService>(bus_->address());
        optics_ = std::make_unique<sim::OpticsService>(bus_->address());
        connection_ = host::connect_bus(bus_->address());
        // API objects served on the bus, as the runner serves them.
        api_objects_ = ombrix::dbus::make_registry(connection_->get_bus());
        ombrix::install_global_helper(api_objects_, ombrix::ObjectPath(ombrix::dbus::base_path));
        host::set_tools(InitTools{connection_.get(), nullptr});
        host::set_log_threshold(0);

        hooks_.frames_override = 1'000'000'000;
        builtin::register_builtin_blocks(registry_, hooks_);
        registry_.load_plugin(VISTREL_PLUGIN_PATH);
        pipeline_ = std::make_unique<runtime::Pipeline>(registry_, get_tools());
        pipeline_->attach_bus(*connection_);
        for (const auto& block : spec.blocks) {
            BlockConfiguration config = block.config;
            if (block.type == "FrameSource") {
                config.set("rate", 0.0);
            }
            pipeline_->add(block.type, block.name, config);
        }
        for (const auto& c : spec.connections) {
            pipeline_->connect(c.from.block, c.from.port, c.to.block, c.to.port);
        }
        // What the file records, written to a file as `vistrel-run > file` writes it.
        records_.open(std::filesystem::temp_directory_path() / "demo-trace-bench-records.txt");
        hooks_.out = &records_;
        auto& recorder = dynamic_cast<builtin::Recorder&>(pipeline_->add("Recorder", "record"));
        for (const auto& port : spec.record) {
            const std::string input = port.text();
            recorder.add_input(input,
                               pipeline_->find(port.block)->get_outport(port.port)->get_datatype(),
                               port.block, port.port);
            pipeline_->connect(port.block, port.port, "record", input);
        }
        pipeline_->start();
        clock_ = pipeline_->find("clock");
    }

    ~Demo() {
        pipeline_->loop().set_tracer(nullptr);
        pipeline_.reset();
        records_.close();
        std::filesystem::remove(std::filesystem::temp_directory_path() /
                                "demo-trace-bench-records.txt");
        ombrix::install_global_helper({}, ombrix::ObjectPath());
        api_objects_.reset();
        host::set_tools(InitTools{});
        connection_.reset();
    }

    // One frame: rounds of the loop until the frame source has run again.
    void frame() {
        const std::uint64_t target = pipeline_->dispatcher().runs(*clock_) + 1;
        while (pipeline_->dispatcher().runs(*clock_) < target) {
            pipeline_->loop().iterate(std::chrono::milliseconds(0));
        }
        // The rest of the frame's runs.
        pipeline_->dispatcher().run_pending();
    }

    // `count` frames on the loop as the runner runs it: waits, flushes before them and all.
    void frames(std::uint64_t count) {
        const std::uint64_t target = pipeline_->dispatcher().runs(*clock_) + count;
        const bool done =
            pipeline_->run_until([&] { return pipeline_->dispatcher().runs(*clock_) >= target; },
                                 std::chrono::minutes(1));
        if (!done) {
            std::fprintf(stderr, "the demo stalled\n");
            std::exit(1);
        }
    }

    runtime::Loop& loop() { return pipeline_->loop(); }

  private:
    std::ofstream records_;
    builtin::RunHooks hooks_;
    runtime::Registry registry_;
    std::unique_ptr<sim::PrivateBus> bus_;
    std::unique_ptr<sim::PositioningService> positioning_;
    std::unique_ptr<sim::OpticsService> optics_;
    std::unique_ptr<Bus> connection_;
    std::shared_ptr<ombrix::API_Registry> api_objects_;
    std::unique_ptr<runtime::Pipeline> pipeline_;
    Block* clock_ = nullptr;
};

Demo& demo() {
    static Demo instance;
    return instance;
}

bool g_failed = false;

// Frames in one run of the loop alone, and of the whole runner.
constexpr int kFramesPerRun = 10000;
constexpr int kRunnerFrames = 100000;

// The trace file formats, by the extension that chooses them.
struct Format {
    const char* name;
    const char* extension;
};
constexpr Format kJson{"json", ".json"};
constexpr Format kPerfetto{"perfetto", ".perfetto-trace"};
constexpr Format kFormats[] = {kJson, kPerfetto};

// Where the runs' files go, made once and removed at the end.
const std::string& trace_folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/demo-trace-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return std::string(pattern);
    }();
    return folder;
}

// One run of the loop alone: nanoseconds a frame for the frames, and for writing the
// trace file out after them (0 without a tracer).
struct LoopRun {
    double frames_ns = 0;
    double write_ns = 0;
    std::uint64_t file_bytes = 0;
    std::uint64_t allocations = 0;
};

LoopRun loop_run(const Format* format) {
    Demo& d = demo();
    const std::string file = trace_folder() + "/loop-trace" + (format ? format->extension : "");
    // A file that is not there yet, as for a run of its own.
    std::filesystem::remove(file);
    std::optional<runtime::RunTrace> trace;
    if (format != nullptr) {
        trace.emplace(file);
        d.loop().set_tracer(&*trace);
    }
    LoopRun run;
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    // The pipeline's thread only: the simulators run threads of their own.
    const std::uint64_t allocations = bench_support::allocations();
    {
        bench_support::CountAllocations counting;
        d.frames(kFramesPerRun);
    }
    run.allocations = bench_support::allocations() - allocations;
    const auto ran = Clock::now();
    if (trace) {
        d.loop().set_tracer(nullptr);
        trace->finish();
        run.write_ns =
            std::chrono::duration<double, std::nano>(Clock::now() - ran).count() / kFramesPerRun;
        run.file_bytes = std::filesystem::file_size(file);
        trace.reset();
        std::filesystem::remove(file);
    }
    run.frames_ns = std::chrono::duration<double, std::nano>(ran - began).count() / kFramesPerRun;
    return run;
}

void warm_up() {
    static bool warm = false;
    if (!warm) {
        // Buffers sized, caches hot.
        for (int k = 0; k < 200; ++k) {
            demo().frame();
        }
        warm = true;
    }
}

void run_frames(benchmark::State& state, const Format* format) {
    warm_up();
    // What reading /proc/self/io costs itself, to take it off.
    const std::uint64_t probe = io_syscalls();
    const std::uint64_t syscalls = io_syscalls();
    const std::uint64_t probe_cost = syscalls - probe;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        const LoopRun run = loop_run(format);
        state.SetIterationTime((run.frames_ns + run.write_ns) * kFramesPerRun / 1e9);
        allocated += run.allocations;
        if (format != nullptr) {
            state.counters["trace_bytes_per_frame"] =
                static_cast<double>(run.file_bytes) / kFramesPerRun;
            state.counters["write_ns_per_frame"] = run.write_ns;
        }
    }
    const double frames = static_cast<double>(state.iterations()) * kFramesPerRun;
    const double allocations_per_frame = static_cast<double>(allocated) / frames;
    const double syscalls_per_frame =
        static_cast<double>(io_syscalls() - syscalls - probe_cost) / frames;
    state.counters["allocs_per_frame"] = allocations_per_frame;
    state.counters["rw_syscalls_per_frame"] = syscalls_per_frame;
    state.counters["frames_per_run"] = kFramesPerRun;
    if (format == nullptr && allocations_per_frame != 0) {
        state.SkipWithError("a frame with tracing off allocates");
        g_failed = true;
    }
}

// The runner's command line and environment, with and without --trace.
class RunnerCommand {
  public:
    RunnerCommand() {
        const std::string& folder = trace_folder();
        pipeline_ = folder + "/demo.json";
        std::ifstream in(VISTREL_SOURCE_DIR "/examples/demo.json");
        nlohmann::json demo_file = nlohmann::json::parse(in);
        for (auto& block : demo_file.at("blocks")) {
            if (block.at("type") == "FrameSource") {
                block["config"]["rate"] = 0;
                block["config"].erase("linger_ms");
            }
        }
        std::ofstream(pipeline_) << demo_file.dump();
        records_ = folder + "/records.txt";
        store_ = "VISTREL_PSTORE_DIR=" + folder + "/store";
        for (char** e = environ; *e != nullptr; ++e) {
            env_.push_back(*e);
        }
        env_.push_back(store_.data());
        env_.push_back(nullptr);
    }

    std::string trace(const Format& format) const {
        return trace_folder() + "/runner-trace" + format.extension;
    }

    // Nanoseconds of one whole run, or a negative number when it failed.
    double time(const Format* format) {
        std::vector<std::string> args = {VISTREL_RUN, "--frames", std::to_string(kRunnerFrames)};
        if (format != nullptr) {
            args.insert(args.end(), {"--trace", trace(*format)});
            std::filesystem::remove(trace(*format));
        }
        args.push_back(pipeline_);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const auto began = std::chrono::steady_clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, records_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, VISTREL_RUN, &actions, nullptr, argv.data(), env_.data());
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began)
            .count();
    }

  private:
    std::string pipeline_;
    std::string records_;
    std::string store_;
    std::vector<char*> env_;
};

RunnerCommand& runner() {
    static RunnerCommand instance;
    return instance;
}

void run_runner(benchmark::State& state, const Format* format) {
    for (auto _ : state) {
        const double took = runner().time(format);
        if (took < 0) {
            state.SkipWithError("vistrel-run failed");
            g_failed = true;
            return;
        }
        state.SetIterationTime(took / 1e9);
    }
    if (format != nullptr) {
        state.counters["trace_bytes_per_frame"] =
            static_cast<double>(std::filesystem::file_size(runner().trace(*format))) /
            kRunnerFrames;
    }
    state.counters["frames_per_run"] = kRunnerFrames;
}

// One round: the floor, then each format, back to back; nanoseconds a frame.
struct Round {
    double floor = 0;
    double traced[2] = {};  // by format, as kFormats
    double write[2] = {};   // loop alone: writing the file out, apart from `traced`
    double ratio(int f) const { return traced[f] / floor; }
    double ratio_written(int f) const { return (traced[f] + write[f]) / floor; }
};

// The round whose ratio for `format` is the median one.
Round median(std::vector<Round> rounds, int format, bool written) {
    std::sort(rounds.begin(), rounds.end(), [&](const Round& a, const Round& b) {
        return written ? a.ratio_written(format) < b.ratio_written(format)
                       : a.ratio(format) < b.ratio(format);
    });
    return rounds[rounds.size() / 2];
}

std::vector<Round> loop_rounds(int count) {
    warm_up();
    std::vector<Round> rounds;
    for (int r = 0; r < count; ++r) {
        Round round;
        round.floor = loop_run(nullptr).frames_ns;
        for (int f = 0; f < 2; ++f) {
            const LoopRun run = loop_run(&kFormats[f]);
            round.traced[f] = run.frames_ns;
            round.write[f] = run.write_ns;
        }
        rounds.push_back(round);
    }
    return rounds;
}

std::optional<std::vector<Round>> runner_rounds(int count) {
    std::vector<Round> rounds;
    for (int r = 0; r < count; ++r) {
        Round round;
        round.floor = runner().time(nullptr) / kRunnerFrames;
        for (int f = 0; f < 2; ++f) {
            round.traced[f] = runner().time(&kFormats[f]) / kRunnerFrames;
            if (round.traced[f] <= 0) {
                return std::nullopt;
            }
        }
        if (round.floor <= 0) {
            return std::nullopt;
        }
        rounds.push_back(round);
    }
    return rounds;
}

// A fixed number of runs each, no repetitions: with repetitions, the library's statistics
// step crashed in about one Release run in five (its statistics list overwritten with text
// from the heap), never under AddressSanitizer, ThreadSanitizer or valgrind, and never
// without that step.
BENCHMARK_CAPTURE(run_frames, trace_off, nullptr)
    ->Name("DemoRun/trace_off")
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(run_frames, trace_json, &kJson)
    ->Name("DemoRun/trace_json")
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(run_frames, trace_perfetto, &kPerfetto)
    ->Name("DemoRun/trace_perfetto")
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK_CAPTURE(run_runner, plain, nullptr)
    ->Name("Runner/plain")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_runner, trace_json, &kJson)
    ->Name("Runner/trace_json")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_runner, trace_perfetto, &kPerfetto)
    ->Name("Runner/trace_perfetto")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Prints one ratio, checked or not, and notes a failed check.
void report(const char* what, const Format& format, double ratio, double traced, double floor,
            double limit, bool checked) {
    std::printf("%s, %s: %.3f times the floor (%.0f ns against %.0f ns a frame", what, format.name,
                ratio, traced, floor);
    if (limit <= 0) {
        std::printf("; reported, not checked)\n");
        return;
    }
    const bool ok = ratio <= limit;
    std::printf("; the limit is %.2f)%s\n", limit, bench_support::verdict(ok, checked));
    if (checked && !ok) {
        g_failed = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool ratio_check = std::getenv("VISTREL_BENCH_NO_RATIO_CHECK") == nullptr;
    int rounds = 7;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--no_ratio_check") == 0) {
            ratio_check = false;
        } else if (std::strncmp(argv[k], "--rounds=", 9) == 0) {
            rounds = std::max(0, std::atoi(argv[k] + 9));
        } else {
            args.push_back(argv[k]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::ConsoleReporter reporter(bench_support::console_options());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (rounds == 0) {
        // Only the library's benchmarks, for a profile of them.
        std::filesystem::remove_all(trace_folder());
        return g_failed ? 1 : 0;
    }
    const std::vector<Round> loop = loop_rounds(rounds);
    const std::optional<std::vector<Round>> whole = runner_rounds(rounds);
    std::filesystem::remove_all(trace_folder());
    std::printf("median of %d interleaved rounds, each the floor and then every format:\n", rounds);
    for (int f = 0; f < 2; ++f) {
        const bool binary = &kFormats[f] != &kFormats[0];
        const Round m = median(loop, f, false);
        report("loop alone", kFormats[f], m.ratio(f), m.traced[f], m.floor, binary ? 1.1 : 0,
               ratio_check);
        const Round w = median(loop, f, true);
        std::printf(
            "loop alone and the file written after it, %s: %.3f times the floor (%.0f "
            "ns of frames and %.0f ns of writing against %.0f ns a frame)\n",
            kFormats[f].name, w.ratio_written(f), w.traced[f], w.write[f], w.floor);
    }
    if (!whole) {
        std::printf("the whole vistrel-run failed\n");
        g_failed = true;
    } else {
        for (int f = 0; f < 2; ++f) {
            const bool binary = &kFormats[f] != &kFormats[0];
            const Round m = median(*whole, f, false);
            report("whole vistrel-run", kFormats[f], m.ratio(f), m.traced[f], m.floor,
                   binary ? 1.2 : 0, ratio_check);
        }
    }
    return g_failed ? 1 : 0;
}
