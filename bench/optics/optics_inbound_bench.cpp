// OpticsInboundOpticsd in steady state, next to the bare driver requests it has to make,
// on the same driver stand-in:
//   OpticsInboundOpticsd/block  one frame: the six optics caches read at the frame's time,
//                               every record unchanged, so no output is written
//   OpticsInboundOpticsd/bare   the six READs alone
// A block that allocates on the heap in steady state fails its run, and the binary exits
// non-zero when the block takes more than 1.5 times the bare reads (--no_ratio_check or
// VISTREL_BENCH_NO_RATIO_CHECK=1 skip that). The driver's own allocations are not counted.

#include <benchmark/benchmark.h>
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
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "datacache_standin/control.h"
#include "optics_inbound.h"
#include "opticsd_dbus_data_source.h"

namespace {

namespace standin = datacache_standin;

bool g_failed = false;

struct Cache {
    const char* name;
    std::uint32_t size;
};
constexpr Cache kCaches[] = {{"focus", 8},        {"optical_zoom", 16}, {"optics_status", 12},
                             {"focus_limits", 8}, {"iris", 8},          {"iris_limits", 16}};

// One record in each cache, at time 1 s: every frame after it reads the same record.
void fill_caches() {
    standin::reset();
    for (const Cache& c : kCaches) {
        standin::create_cache(0, c.name, c.size, 16);
        const std::vector<unsigned char> record(c.size, 0x3f);
        standin::write_record(0, c.name, record.data(), record.size(), {1, 0});
    }
}

frame_timestamp frame_time(std::int64_t i) {
    return {2 + i / 30, static_cast<std::int32_t>(i % 30) * 33'333};
}

void inbound_block(benchmark::State& state) {
    fill_caches();
    OpticsdDbusDataSource source(nullptr, "com.velk.Optics", "/com/velk/Optics");
    OpticsInboundOpticsd block("opticsd_inbound", Vistrel::BlockConfiguration{}, &source, nullptr);
    Vistrel::InPortInternal& in = *block.get_inport("timestamp_in");
    Vistrel::OutPort<frame_timestamp> time("test.timestamp_in", in.get_datatype());
    in.connect(&time);
    std::vector<Vistrel::OutPortInternal*> outputs;
    for (const auto& name : block.get_outport_names()) {
        outputs.push_back(block.get_outport(name));
    }
    auto frame = [&](std::int64_t i) {
        time.set(frame_time(i));
        block.process();
        in.consume();
    };
    // The first frame publishes the records; from then on nothing changes.
    for (std::int64_t i = 0; i < 64; ++i) {
        frame(i);
    }
    std::vector<std::uint64_t> generations;
    for (auto* out : outputs) {
        generations.push_back(out->generation());
    }
    const std::uint64_t before = bench_support::allocations();
    std::int64_t i = 64;
    {
        bench_support::CountAllocations counting;
        for (auto _ : state) {
            frame(i++);
        }
    }
    const std::uint64_t allocations = bench_support::allocations() - before;
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    if (allocations != 0) {
        g_failed = true;
        state.SkipWithError((std::to_string(allocations) + " heap allocations").c_str());
    }
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        if (outputs[k]->generation() != generations[k]) {
            g_failed = true;
            state.SkipWithError("an output was written in steady state");
        }
    }
}

void inbound_bare(benchmark::State& state) {
    fill_caches();
    const int fd = ::open("/dev/datacache0", O_RDWR);
    if (fd < 0) {
        g_failed = true;
        state.SkipWithError("cannot open /dev/datacache0");
        return;
    }
    std::uint32_t ids[6];
    for (int k = 0; k < 6; ++k) {
        datacache_register_req req{};
        std::strncpy(req.name, kCaches[k].name, sizeof(req.name) - 1);
        const int id = ::ioctl(fd, DATACACHE_IOC_REGISTER, &req);
        datacache_details details{};
        details.cache_id = static_cast<std::uint32_t>(id);
        if (id < 0 || ::ioctl(fd, DATACACHE_IOC_GET_DETAILS, &details) < 0) {
            g_failed = true;
            state.SkipWithError("cannot register");
            ::close(fd);
            return;
        }
        ids[k] = static_cast<std::uint32_t>(id);
    }
    unsigned char record[16];
    std::int64_t i = 64;
    for (auto _ : state) {
        const frame_timestamp t = frame_time(i++);
        for (int k = 0; k < 6; ++k) {
            datacache_read_req req{};
            req.cache_id = ids[k];
            // As the block reads them: the optics status newest, the others at the time.
            req.mode = k == 2 ? DATACACHE_MODE_NEWEST : DATACACHE_MODE_AT_TIME;
            req.data = record;
            req.seconds = k == 2 ? 0 : t.seconds;
            req.microseconds = k == 2 ? 0 : t.microseconds;
            benchmark::DoNotOptimize(::ioctl(fd, DATACACHE_IOC_READ, &req));
            benchmark::DoNotOptimize(req);
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool check_ratio = true;
    if (!bench_support::initialize(argc, argv, check_ratio)) {
        return 1;
    }
    const char* const block_name = "OpticsInboundOpticsd/block";
    const char* const bare_name = "OpticsInboundOpticsd/bare";
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> runs[] = {{block_name, inbound_block},
                                               {bare_name, inbound_bare}};
    for (const auto& [name, fn] : runs) {
        bench_support::repeated(
            benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond));
    }
    bench_support::FastestCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    int status = g_failed ? 1 : 0;
    const auto block = collector.times().find(block_name);
    const auto bare = collector.times().find(bare_name);
    if (block != collector.times().end() && bare != collector.times().end() && bare->second > 0) {
        const double ratio = block->second / bare->second;
        const bool ok = ratio <= 1.5;
        std::printf("%-26s %8.1f ns, six bare reads %8.1f ns: %.2fx%s\n", block_name, block->second,
                    bare->second, ratio, bench_support::verdict(ok, check_ratio));
        if (!ok && check_ratio) {
            status = 1;
        }
    }
    return status;
}
