// OpticsdDbusDataSource::probe() next to the fourteen bare sd-bus calls it makes, in the
// same process, on the same connection, against the optics service simulator on a private
// bus:
//   probe/source   one probe(): fourteen queries with their conversions and defaults
//   probe/bare     the same ten property reads and four method calls through sd-bus alone,
//                  each value read from its reply
// The binary exits non-zero when the probe takes more than 1.2 times the bare calls
// (--no_ratio_check or VISTREL_BENCH_NO_RATIO_CHECK=1 skips that).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "optics_service.h"
#include "opticsd_dbus_data_source.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace {

struct World {
    sim::PrivateBus bus;
    std::unique_ptr<sim::OpticsService> service;
    std::unique_ptr<Vistrel::Bus> host_bus;
    std::unique_ptr<OpticsdDbusDataSource> source;

    World() {
        service = std::make_unique<sim::OpticsService>(bus.address());
        host_bus = Vistrel::host::connect_bus(bus.address());
        source = std::make_unique<OpticsdDbusDataSource>(host_bus.get(), service->name(),
                                                         service->path());
    }
};

World& world() {
    static World w;
    return w;
}

void probe_source(benchmark::State& state) {
    OpticsdDbusDataSource& source = *world().source;
    for (auto _ : state) {
        OpticsInfo info = source.probe();
        benchmark::DoNotOptimize(info);
    }
}

struct Query {
    const char* interface;
    const char* member;
    char type;
    bool property;
};

// probe()'s order.
constexpr Query kQueries[] = {
    {"com.velk.Iris1", "IrisType", 's', true},
    {"com.velk.DayNight1", "GetDayNight", 's', false},
    {"com.velk.LightSensor1", "GetLightMeasure", 'd', false},
    {"com.velk.Optics2", "GetCalibrationDataPath", 's', false},
    {"com.velk.Focus1", "ControllableFocus", 'b', true},
    {"com.velk.DayNight1", "GetDayNightMode", 's', false},
    {"com.velk.Zoom1", "GetMagnification", 'd', false},
    {"com.velk.Zoom1", "MaxMagnification", 'd', true},
    {"com.velk.Optics2", "OpticsName", 's', true},
    {"com.velk.Optics2", "ResetStatus", 's', true},
    {"com.velk.Focus1", "MinDioptre", 'd', true},
    {"com.velk.Focus1", "MaxDioptre", 'd', true},
    {"com.velk.Optics2", "CurrentLensId", 'i', true},
    {"com.velk.Zoom1", "ZoomTraceEnabled", 'b', true},
};
static_assert(std::size(kQueries) == 14);

void probe_bare(benchmark::State& state) {
    sd_bus* bus = world().host_bus->get_bus();
    const std::string& name = world().service->name();
    const std::string& path = world().service->path();
    for (auto _ : state) {
        for (const Query& q : kQueries) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            const char type[2] = {q.type, '\0'};
            int r = q.property ? sd_bus_get_property(bus, name.c_str(), path.c_str(), q.interface,
                                                     q.member, &error, &reply, type)
                               : sd_bus_call_method(bus, name.c_str(), path.c_str(), q.interface,
                                                    q.member, &error, &reply, "");
            if (r >= 0) {
                union {
                    const char* text;
                    double number;
                    int integer;
                } value{};
                r = sd_bus_message_read_basic(reply, q.type, &value);
                benchmark::DoNotOptimize(value);
            }
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            if (r < 0) {
                state.SkipWithError("a bare call failed");
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool check_ratio = true;
    if (!bench_support::initialize(argc, argv, check_ratio)) {
        return 1;
    }
    // Log entries (none are expected) stay out of the figures.
    Vistrel::host::set_log_sink([](int, std::string_view, std::string_view) {});
    // Alternated, so that a change in the machine's load touches both alike.
    for (int round = 0; round < 2; ++round) {
        using Fn = void (*)(benchmark::State&);
        const std::pair<const char*, Fn> pair[] = {{"probe/source", probe_source},
                                                   {"probe/bare", probe_bare}};
        for (const auto& [name, fn] : pair) {
            bench_support::repeated(
                benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond));
        }
    }
    bench_support::FastestCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const auto source = collector.times().find("probe/source");
    const auto bare = collector.times().find("probe/bare");
    if (source == collector.times().end() || bare == collector.times().end() || bare->second <= 0) {
        return 0;
    }
    const double ratio = source->second / bare->second;
    const bool ok = ratio <= 1.2;
    std::printf("probe %.1f us, fourteen bare calls %.1f us: %.2fx%s\n", source->second,
                bare->second, ratio, bench_support::verdict(ok, check_ratio));
    return ok || !check_ratio ? 0 : 1;
}
