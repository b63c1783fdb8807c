// The datacache blocks in steady state, each next to the bare driver requests it has to
// make, on the same driver stand-in:
//   FovReader/block          one frame: read "optics" at the frame's time, publish
//   FovReader/bare           the READ alone
//   PanTiltMoveReader/block  one frame while moving: read "move" and "optics", publish three
//   PanTiltMoveReader/bare   the two READs alone
//   MotionStatOut/block      one activation delivering 256 records
//   MotionStatOut/bare       the READ_CHUNK alone
//                            (both timed by hand around the call: the 256 records each
//                            needs are written outside it, and pausing the benchmark's
//                            timer every iteration would cost more than the difference)
//   ExposureWriter/block     one frame: convert, write "sensor_data"
//   ExposureWriter/bare      the WRITE alone
// A block that allocates on the heap in steady state fails its run, and the binary exits
// non-zero when a block takes more than 1.5 times its bare requests (--no_ratio_check
// skips that, for sanitizer builds and for runs on a machine whose timings are not the
// point, as does VISTREL_BENCH_NO_RATIO_CHECK=1). The driver's own allocations are not
// counted.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "datacache_standin/control.h"
#include "exposure_writer.h"
#include "fov_reader.h"
#include "motion_stat_out.h"
#include "pan_tilt_readers.h"
#include "port_types.h"

namespace {

namespace standin = datacache_standin;

// The request log of the stand-in grows with every request; it is emptied this often
// (keeping its capacity, so emptying it allocates nothing).
constexpr std::int64_t log_period = 4096;

void keep_log_bounded(benchmark::State& state, std::int64_t iteration) {
    if (iteration % log_period == log_period - 1) {
        state.PauseTiming();
        standin::clear_requests();
        state.ResumeTiming();
    }
}

// Runs `step` with allocation counting on.
template <typename F>
std::uint64_t counted(F&& step) {
    const std::uint64_t before = bench_support::allocations();
    {
        bench_support::CountAllocations counting;
        step();
    }
    return bench_support::allocations() - before;
}

// Set by any run that failed its own check; the reporter may show aggregates only.
bool g_failed = false;

void report_allocations(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    if (allocations != 0) {
        g_failed = true;
        state.SkipWithError(
            (std::to_string(allocations) + " heap allocations in steady state").c_str());
    }
}

// Emulates the host around a block: sources connected to its inputs, the inputs consumed
// after each run.
class Inputs {
  public:
    explicit Inputs(Vistrel::Block& block) : block_(block) {}

    template <typename T>
    Vistrel::OutPort<T>& source(const std::string& port) {
        Vistrel::InPortInternal* in = block_.get_inport(port);
        auto out = std::make_unique<Vistrel::OutPort<T>>(port + "_source", in->get_datatype());
        in->connect(out.get());
        inputs_.push_back(in);
        auto* raw = out.get();
        sources_.push_back(std::move(out));
        return *raw;
    }
    void consume() {
        for (Vistrel::InPortInternal* in : inputs_) {
            in->consume();
        }
    }

  private:
    Vistrel::Block& block_;
    std::vector<Vistrel::InPortInternal*> inputs_;
    std::vector<std::unique_ptr<Vistrel::OutPortInternal>> sources_;
};

int open_device() {
    const int fd = ::open("/dev/datacache0", O_RDWR);
    if (fd < 0) {
        throw std::runtime_error("cannot open /dev/datacache0");
    }
    return fd;
}

std::uint32_t register_cache(int fd, const char* name, bool sequential) {
    datacache_register_req req{};
    std::strncpy(req.name, name, sizeof(req.name) - 1);
    req.sequential = sequential ? 1 : 0;
    const int id = ::ioctl(fd, DATACACHE_IOC_REGISTER, &req);
    if (id < 0) {
        throw std::runtime_error(std::string("cannot register ") + name);
    }
    datacache_details details{};
    details.cache_id = static_cast<std::uint32_t>(id);
    if (::ioctl(fd, DATACACHE_IOC_GET_DETAILS, &details) < 0) {
        throw std::runtime_error("no details");
    }
    return static_cast<std::uint32_t>(id);
}

int read_at(int fd, std::uint32_t cache_id, void* data, std::int64_t seconds,
            std::int64_t microseconds) {
    datacache_read_req req{};
    req.cache_id = cache_id;
    req.mode = DATACACHE_MODE_AT_TIME;
    req.data = data;
    req.seconds = seconds;
    req.microseconds = microseconds;
    const int result = ::ioctl(fd, DATACACHE_IOC_READ, &req);
    benchmark::DoNotOptimize(req);
    return result;
}

// Frames cycle over the records of the caches, so each frame resolves to another record and
// every reader publishes.
constexpr int records_per_cache = 16;

std::int64_t frame_second(std::int64_t iteration) {
    return 1 + iteration % records_per_cache;
}

void fill_optics(int channel) {
    standin::create_cache(channel, "optics", sizeof(datacache_api_optics_type), 64);
    for (int i = 1; i <= records_per_cache; ++i) {
        datacache_api_optics_type r{};
        r.horizontal_fov = 40.0f + static_cast<float>(i);
        r.vertical_fov = 22.0f + static_cast<float>(i);
        standin::write_record(channel, "optics", r, {i, 0});
    }
}

void fill_pan_tilt() {
    standin::create_cache(0, "position", sizeof(datacache_api_position_type), 16);
    standin::create_cache(0, "move", sizeof(datacache_api_moving_type), 64);
    datacache_api_position_type position{};
    position.pan_scale = 3600;
    position.tilt_scale = 3600;
    standin::write_record(0, "position", position, {1, 0});
    for (int i = 1; i <= records_per_cache; ++i) {
        datacache_api_moving_type move{};
        move.moving = 1;
        move.target_pan_speed = 100 + i;
        move.target_tilt_speed = -50 - i;
        standin::write_record(0, "move", move, {i, 0});
    }
    fill_optics(0);
}

// Runs the block's frames once before measuring: buffers reach their size and the request
// log its capacity.
template <typename F>
void warm_up(F&& frame) {
    for (std::int64_t i = 0; i < 2 * log_period; ++i) {
        frame(i);
    }
    standin::clear_requests();
}

// The measured loop: one frame per iteration, its heap allocations counted.
template <typename F>
void measure_frames(benchmark::State& state, F&& frame) {
    std::uint64_t allocations = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        allocations += counted([&] { frame(i); });
        keep_log_bounded(state, i++);
    }
    report_allocations(state, allocations);
}

void fov_reader_block(benchmark::State& state) {
    standin::reset();
    fill_optics(0);
    FovReader block("fov", {});
    Inputs inputs(block);
    auto& time = inputs.source<frame_timestamp>("timestamp_in");
    const auto frame = [&](std::int64_t i) {
        time.set(frame_timestamp{frame_second(i), 500'000});
        block.process();
        inputs.consume();
    };
    warm_up(frame);
    measure_frames(state, frame);
}

void fov_reader_bare(benchmark::State& state) {
    standin::reset();
    fill_optics(0);
    const int fd = open_device();
    const std::uint32_t id = register_cache(fd, "optics", false);
    timestamped_data<datacache_api_optics_type> record{};
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_at(fd, id, &record.data, frame_second(i), 500'000));
        keep_log_bounded(state, i++);
    }
    ::close(fd);
}

void pan_tilt_move_reader_block(benchmark::State& state) {
    standin::reset();
    fill_pan_tilt();
    PanTiltMoveReader block("pt_move", {});
    Inputs inputs(block);
    auto& time = inputs.source<frame_timestamp>("frame_time_in");
    const auto frame = [&](std::int64_t i) {
        time.set(frame_timestamp{frame_second(i), 250'000});
        block.process();
        inputs.consume();
    };
    warm_up(frame);  // takes the scales, so the position cache is no longer read
    if (block.get_outport("pt_target_speed_ratio_out")->generation() == 0) {
        g_failed = true;
        state.SkipWithError("the block did not publish while moving");
        return;
    }
    measure_frames(state, frame);
}

void pan_tilt_move_reader_bare(benchmark::State& state) {
    standin::reset();
    fill_pan_tilt();
    const int fd = open_device();
    const std::uint32_t move_id = register_cache(fd, "move", false);
    const std::uint32_t optics_id = register_cache(fd, "optics", false);
    timestamped_data<datacache_api_moving_type> move{};
    timestamped_data<datacache_api_optics_type> optics{};
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_at(fd, move_id, &move.data, frame_second(i), 250'000));
        benchmark::DoNotOptimize(read_at(fd, optics_id, &optics.data, frame_second(i), 250'000));
        keep_log_bounded(state, i++);
    }
    ::close(fd);
}

constexpr std::uint32_t motion_records = 256;

// 256 new records for the next activation (outside the hand-timed call).
void append_motion_records(std::int64_t iteration) {
    for (std::uint32_t k = 0; k < motion_records; ++k) {
        motion_stat_datacache_type r{{static_cast<std::int16_t>(k), -1, 32767}};
        standin::write_record(0, "motion_stat", r, {iteration, k});
    }
}

// Runs `call` between two reads of the monotonic clock and gives the benchmark that time.
template <typename F>
void timed_by_hand(benchmark::State& state, F&& call) {
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    call();
    clock_gettime(CLOCK_MONOTONIC, &end);
    state.SetIterationTime(static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9);
}

void motion_stat_out_block(benchmark::State& state) {
    standin::reset();
    standin::create_cache(0, "motion_stat", sizeof(motion_stat_datacache_type), 2 * motion_records);
    MotionStatOut block("motion", {});
    auto* out = static_cast<Vistrel::OutPort<motion_stat>*>(block.get_outport("motion_stat_out"));
    for (int i = 0; i < 4; ++i) {
        for (std::uint32_t k = 0; k < motion_records; ++k) {
            standin::write_record(0, "motion_stat", motion_stat_datacache_type{}, {i, k});
        }
        block.process();
    }
    std::uint64_t allocations = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        append_motion_records(i);
        timed_by_hand(state, [&] { allocations += counted([&] { block.process(); }); });
        if (out->get().count != motion_records) {
            g_failed = true;
            state.SkipWithError("an activation did not deliver 256 records");
            break;
        }
        keep_log_bounded(state, i++);
    }
    report_allocations(state, allocations);
}

void motion_stat_out_bare(benchmark::State& state) {
    standin::reset();
    standin::create_cache(0, "motion_stat", sizeof(motion_stat_datacache_type), 2 * motion_records);
    const int fd = open_device();
    const std::uint32_t id = register_cache(fd, "motion_stat", true);
    std::vector<motion_stat_datacache_type> records(motion_records);
    std::vector<datacache::timeval> times(motion_records);
    std::int64_t i = 0;
    for (auto _ : state) {
        append_motion_records(i);
        datacache_read_chunk_req req{};
        req.cache_id = id;
        req.mode = DATACACHE_MODE_SEQUENTIAL;
        req.data = records.data();
        req.timestamps = times.data();
        req.before = 0;
        req.after = motion_records;
        // Counted as the block's run is, so both carry the same counting cost.
        timed_by_hand(state, [&] {
            counted([&] { benchmark::DoNotOptimize(::ioctl(fd, DATACACHE_IOC_READ_CHUNK, &req)); });
        });
        if (req.after != motion_records) {
            g_failed = true;
            state.SkipWithError("a read did not deliver 256 records");
            break;
        }
        benchmark::ClobberMemory();
        keep_log_bounded(state, i++);
    }
    ::close(fd);
}

void exposure_writer_block(benchmark::State& state) {
    standin::reset();
    standin::enable_channel(0);
    ExposureWriter block("exposure", {});
    Inputs inputs(block);
    auto& exposure = inputs.source<sensor_exposure>("exposure_in");
    auto& time = inputs.source<frame_timestamp>("timestamp_in");
    sensor_exposure value{0.01f, {2.0f}};
    const auto frame = [&](std::int64_t i) {
        value.exposure_time = 0.001f * static_cast<float>(1 + i % 30);
        exposure.set(value);
        time.set(frame_timestamp{1 + i / 30, static_cast<std::int32_t>(i % 30) * 33'333});
        block.process();
        inputs.consume();
    };
    warm_up(frame);
    measure_frames(state, frame);
}

void exposure_writer_bare(benchmark::State& state) {
    standin::reset();
    standin::enable_channel(0);
    const int fd = open_device();
    datacache_create_req create{};
    std::strncpy(create.name, "sensor_data", sizeof(create.name) - 1);
    create.record_size = sizeof(datacache_api_sensor_data_type);
    create.capacity = 256;
    const int id = ::ioctl(fd, DATACACHE_IOC_CREATE, &create);
    if (id < 0) {
        g_failed = true;
        state.SkipWithError("cannot create sensor_data");
        return;
    }
    datacache_api_sensor_data_type record{6020, -1, -1, 10000};
    std::int64_t i = 0;
    for (auto _ : state) {
        datacache_write_req req{};
        req.cache_id = static_cast<std::uint32_t>(id);
        req.data = &record;
        req.seconds = 1 + i / 30;
        req.microseconds = (i % 30) * 33'333;
        benchmark::DoNotOptimize(::ioctl(fd, DATACACHE_IOC_WRITE, &req));
        keep_log_bounded(state, i++);
    }
    ::close(fd);
}

// The stand-in alone: a read at a time in a cache of 1,024 records, which must not grow with
// the records held (it is a binary search while they are in time order).
void standin_read_at_time(benchmark::State& state) {
    standin::reset();
    const auto held = static_cast<std::int64_t>(state.range(0));
    standin::create_cache(0, "optics", sizeof(datacache_api_optics_type),
                          static_cast<std::uint32_t>(held));
    for (std::int64_t i = 1; i <= held; ++i) {
        standin::write_record(0, "optics", datacache_api_optics_type{}, {i, 0});
    }
    const int fd = open_device();
    const std::uint32_t id = register_cache(fd, "optics", false);
    timestamped_data<datacache_api_optics_type> record{};
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_at(fd, id, &record.data, 1 + (i * 37) % held, 500'000));
        keep_log_bounded(state, i++);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool check_ratio = true;
    if (!bench_support::initialize(argc, argv, check_ratio)) {
        return 1;
    }

    const std::pair<const char*, void (*)(benchmark::State&)> pairs[][2] = {
        {{"FovReader/block", fov_reader_block}, {"FovReader/bare", fov_reader_bare}},
        {{"PanTiltMoveReader/block", pan_tilt_move_reader_block},
         {"PanTiltMoveReader/bare", pan_tilt_move_reader_bare}},
        {{"MotionStatOut/block", motion_stat_out_block},
         {"MotionStatOut/bare", motion_stat_out_bare}},
        {{"ExposureWriter/block", exposure_writer_block},
         {"ExposureWriter/bare", exposure_writer_bare}},
    };
    for (const auto& pair : pairs) {
        for (const auto& [name, fn] : pair) {
            auto* b = benchmark::RegisterBenchmark(name, fn);
            if (std::strncmp(name, "MotionStatOut/", 14) == 0) {
                b->UseManualTime();
            }
            bench_support::repeated(b->Unit(benchmark::kNanosecond));
        }
    }

    benchmark::RegisterBenchmark("Standin/read_at_time", standin_read_at_time)
        ->Unit(benchmark::kNanosecond)
        ->Arg(16)
        ->Arg(1024);

    bench_support::FastestCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    int status = g_failed ? 1 : 0;
    for (const auto& pair : pairs) {
        const auto block = collector.times().find(pair[0].first);
        const auto bare = collector.times().find(pair[1].first);
        if (block == collector.times().end() || bare == collector.times().end() ||
            bare->second <= 0) {
            continue;
        }
        const double ratio = block->second / bare->second;
        const bool ok = ratio <= 1.5;
        std::printf("%-26s %8.1f ns, bare %8.1f ns: %.2fx%s\n", pair[0].first, block->second,
                    bare->second, ratio, bench_support::verdict(ok, check_ratio));
        if (!ok && check_ratio) {
            status = 1;
        }
    }
    return status;
}
