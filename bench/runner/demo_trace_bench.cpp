// The demo pipeline (examples/demo.json: its blocks, connections and recorded ports, the
// records written to a file) in steady state, runs of 10,000 frames from an unpaced frame
// source, side by side:
//   DemoRun/trace_off  no tracer on the loop
//   DemoRun/trace_on   every block run, bus dispatch and timer traced, and the trace file
//                      (in the temporary folder) written out at the end, inside the time
// Counters per frame: heap allocations, read and write system calls (from /proc/self/io),
// and the trace's bytes. A run with tracing off that allocates fails; the binary exits
// non-zero when a traced run costs more than 1.3 times one without (--no_ratio_check
// or VISTREL_BENCH_NO_RATIO_CHECK=1 skip that, for machines whose timings are not the
// point). The caches the demo's "datacache" section makes are made here with one record
// each; its services run on a private bus.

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
#include <map>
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

std::map<std::string, double> g_ns_per_frame;
bool g_failed = false;

// Frames in one timed run. A traced run is timed whole: the tracer made, the frames, and
// the trace file written out, as `vistrel-run --trace` pays for it.
constexpr int kFramesPerRun = 10000;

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

void run_frames(benchmark::State& state, bool traced) {
    Demo& d = demo();
    // Warm up: buffers sized, caches hot.
    for (int k = 0; k < 200; ++k) {
        d.frame();
    }
    const std::string& folder = trace_folder();
    const std::string file = folder + "/trace.json";
    // What reading /proc/self/io costs itself, to take it off.
    const std::uint64_t probe = io_syscalls();
    const std::uint64_t syscalls = io_syscalls();
    const std::uint64_t probe_cost = syscalls - probe;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        // A file that is not there yet, as for a run of its own.
        state.PauseTiming();
        std::filesystem::remove(file);
        state.ResumeTiming();
        std::optional<runtime::RunTrace> trace;
        if (traced) {
            trace.emplace(file);
            d.loop().set_tracer(&*trace);
        }
        // The pipeline's thread only: the simulators run threads of their own.
        const std::uint64_t allocations = bench_support::allocations();
        {
            bench_support::CountAllocations counting;
            d.frames(kFramesPerRun);
        }
        allocated += bench_support::allocations() - allocations;
        if (trace) {
            d.loop().set_tracer(nullptr);
            trace->finish();
            state.counters["trace_bytes_per_frame"] =
                static_cast<double>(std::filesystem::file_size(file)) / kFramesPerRun;
        }
    }
    std::filesystem::remove(file);
    const double frames = static_cast<double>(state.iterations()) * kFramesPerRun;
    const double allocations_per_frame = static_cast<double>(allocated) / frames;
    const double syscalls_per_frame =
        static_cast<double>(io_syscalls() - syscalls - probe_cost) / frames;
    state.counters["allocs_per_frame"] = allocations_per_frame;
    state.counters["rw_syscalls_per_frame"] = syscalls_per_frame;
    state.counters["frames_per_run"] = kFramesPerRun;
    if (!traced && allocations_per_frame != 0) {
        state.SkipWithError("a frame with tracing off allocates");
        g_failed = true;
    }
}

void BM_DemoFrame_trace_off(benchmark::State& state) {
    run_frames(state, false);
}
void BM_DemoFrame_trace_on(benchmark::State& state) {
    run_frames(state, true);
}
// The whole of `vistrel-run` on the unpaced demo, its records to a file, with and without
// --trace: start-up, sections, simulators and writing the trace file out all included.
constexpr int kRunnerFrames = 100000;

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
            }
        }
        std::ofstream(pipeline_) << demo_file.dump();
        trace_ = folder + "/runner-trace.json";
        records_ = folder + "/records.txt";
        store_ = "VISTREL_PSTORE_DIR=" + folder + "/store";
        for (char** e = environ; *e != nullptr; ++e) {
            env_.push_back(*e);
        }
        env_.push_back(store_.data());
        env_.push_back(nullptr);
    }

    const std::string& trace() const { return trace_; }

    // Nanoseconds of one whole run, or a negative number when it failed.
    double time(bool traced) {
        std::vector<std::string> args = {VISTREL_RUN, "--frames", std::to_string(kRunnerFrames)};
        if (traced) {
            args.insert(args.end(), {"--trace", trace_});
        }
        args.push_back(pipeline_);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::filesystem::remove(trace_);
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
    std::string trace_;
    std::string records_;
    std::string store_;
    std::vector<char*> env_;
};

RunnerCommand& runner() {
    static RunnerCommand instance;
    return instance;
}

void run_runner(benchmark::State& state, bool traced) {
    double best = 0;
    for (auto _ : state) {
        const double took = runner().time(traced);
        if (took < 0) {
            state.SkipWithError("vistrel-run failed");
            g_failed = true;
            return;
        }
        state.SetIterationTime(took / 1e9);
        best = best == 0 ? took : std::min(best, took);
    }
    state.counters["best_ms"] = best / 1e6;
    if (traced) {
        state.counters["trace_bytes_per_frame"] =
            static_cast<double>(std::filesystem::file_size(runner().trace())) / kRunnerFrames;
    }
    state.counters["frames_per_run"] = kRunnerFrames;
}

struct Round {
    double plain;
    double traced;
    double ratio() const { return traced / plain; }
};

// Rounds of a run without --trace and one with it, back to back, so that both see the
// machine at the same speed; the round of the median ratio, in nanoseconds a frame.
std::optional<Round> median_round(int rounds) {
    std::vector<Round> measured;
    for (int r = 0; r < rounds; ++r) {
        const double plain = runner().time(false);
        const double traced = runner().time(true);
        if (plain <= 0 || traced <= 0) {
            return std::nullopt;
        }
        measured.push_back({plain / kRunnerFrames, traced / kRunnerFrames});
    }
    std::sort(measured.begin(), measured.end(),
              [](const Round& a, const Round& b) { return a.ratio() < b.ratio(); });
    return measured[measured.size() / 2];
}

void BM_Runner_plain(benchmark::State& state) {
    run_runner(state, false);
}
void BM_Runner_traced(benchmark::State& state) {
    run_runner(state, true);
}

// A fixed number of runs each, no repetitions: with repetitions, the library's statistics
// step crashed in about one Release run in five (its statistics list overwritten with text
// from the heap), never under AddressSanitizer, ThreadSanitizer or valgrind, and never
// without that step.
BENCHMARK(BM_DemoFrame_trace_off)->Name("DemoRun/trace_off")->Iterations(3);
BENCHMARK(BM_DemoFrame_trace_on)->Name("DemoRun/trace_on")->Iterations(3);
BENCHMARK(BM_Runner_plain)
    ->Name("Runner/plain")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runner_traced)
    ->Name("Runner/trace")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the times, for the ratio check.
class Reporter : public benchmark::ConsoleReporter {
  public:
    Reporter() : ConsoleReporter(bench_support::console_options()) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool whole = run.run_name.function_name.rfind("Runner/", 0) == 0;
            // In nanoseconds: the runner's times are reported in milliseconds.
            g_ns_per_frame[run.run_name.function_name] =
                whole ? run.GetAdjustedRealTime() * 1e6 / kRunnerFrames
                      : run.GetAdjustedRealTime() / kFramesPerRun;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool ratio_check = std::getenv("VISTREL_BENCH_NO_RATIO_CHECK") == nullptr;
    int rounds = 5;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--no_ratio_check") == 0) {
            ratio_check = false;
        } else if (std::strncmp(argv[k], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[k] + 9));
        } else {
            args.push_back(argv[k]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const std::optional<Round> round = median_round(rounds);
    std::filesystem::remove_all(trace_folder());
    const double off = g_ns_per_frame["DemoRun/trace_off"];
    const double on = g_ns_per_frame["DemoRun/trace_on"];
    if (off > 0 && on > 0) {
        std::printf(
            "in the loop alone, a traced run with its file costs %.2f times one without (%.0f ns "
            "against %.0f ns a frame) (not checked)\n",
            on / off, on, off);
    }
    if (!round) {
        std::printf("the whole vistrel-run failed\n");
        g_failed = true;
    } else {
        const bool ok = round->ratio() <= 1.3;
        std::printf(
            "the whole vistrel-run with --trace costs %.2f times one without (%.0f ns against "
            "%.0f ns a frame, median of %d interleaved rounds; the limit is 1.30)%s\n",
            round->ratio(), round->traced, round->plain, rounds,
            bench_support::verdict(ok, ratio_check));
        if (ratio_check && !ok) {
            g_failed = true;
        }
    }
    return g_failed ? 1 : 0;
}
