// The demo pipeline (examples/demo.json: its blocks and connections, without the recorder)
// in steady state, runs of 10,000 frames from an unpaced frame source, side by side:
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
#include <stdarg.h>
#include <stdlib.h>

#include <atomic>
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
#include "datacache_standin/control.h"
#include "ombrix/dbus.h"
#include "pipeline_file.h"
#include "positioning_service.h"
#include "private_bus.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/host.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

#if __has_include("optics_service.h")
#include "optics_service.h"
#define DEMO_BENCH_OPTICS 1
#endif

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
#ifdef DEMO_BENCH_OPTICS
        optics_ = std::make_unique<sim::OpticsService>(bus_->address());
#endif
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
        pipeline_->start();
        clock_ = pipeline_->find("clock");
    }

    ~Demo() {
        pipeline_->loop().set_tracer(nullptr);
        pipeline_.reset();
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

    runtime::Loop& loop() {
        return pipeline_->loop();
    }

  private:
    builtin::RunHooks hooks_;
    runtime::Registry registry_;
    std::unique_ptr<sim::PrivateBus> bus_;
    std::unique_ptr<sim::PositioningService> positioning_;
#ifdef DEMO_BENCH_OPTICS
    std::unique_ptr<sim::OpticsService> optics_;
#endif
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

std::string trace_folder() {
    char pattern[] = "/tmp/demo-trace-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

void run_frames(benchmark::State& state, bool traced) {
    Demo& d = demo();
    // Warm up: buffers sized, caches hot.
    for (int k = 0; k < 200; ++k) {
        d.frame();
    }
    static const std::string folder = trace_folder();
    const std::string file = folder + "/trace.json";
    // What reading /proc/self/io costs itself, to take it off.
    const std::uint64_t probe = io_syscalls();
    const std::uint64_t syscalls = io_syscalls();
    const std::uint64_t probe_cost = syscalls - probe;
    std::uint64_t allocated = 0;
    for (auto _ : state) {
        std::optional<runtime::RunTrace> trace;
        if (traced) {
            trace.emplace(file);
            d.loop().set_tracer(&*trace);
        }
        // The pipeline's thread only: the simulators run threads of their own.
        const std::uint64_t allocations = bench_support::allocations();
        {
            bench_support::CountAllocations counting;
            for (int k = 0; k < kFramesPerRun; ++k) {
                d.frame();
            }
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
// A fixed number of runs each, no repetitions: with repetitions, the library's statistics
// step crashed in about one Release run in five (its statistics list overwritten with text
// from the heap), never under AddressSanitizer, ThreadSanitizer or valgrind, and never
// without that step.
BENCHMARK(BM_DemoFrame_trace_off)->Name("DemoRun/trace_off")->Iterations(3);
BENCHMARK(BM_DemoFrame_trace_on)->Name("DemoRun/trace_on")->Iterations(3);

// Keeps the times, for the ratio check.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            g_ns_per_frame[run.run_name.function_name] = run.GetAdjustedRealTime() / kFramesPerRun;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool ratio_check = std::getenv("VISTREL_BENCH_NO_RATIO_CHECK") == nullptr;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--no_ratio_check") == 0) {
            ratio_check = false;
        } else {
            args.push_back(argv[k]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double off = g_ns_per_frame["DemoRun/trace_off"];
    const double on = g_ns_per_frame["DemoRun/trace_on"];
    if (off > 0 && on > 0) {
        std::printf(
            "a traced run, its file written, costs %.2f times one without tracing (%.0f ns "
            "against %.0f ns a frame; the limit is 1.30)\n",
            on / off, on, off);
        if (ratio_check && on / off > 1.3) {
            g_failed = true;
        }
    }
    return g_failed ? 1 : 0;
}
