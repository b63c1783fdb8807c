// API objects, measured:
//   Get/ours_and_bare   a client's org.freedesktop.DBus.Properties.Get of MaskImpact on the
//                 SceneIntelligence object, served by our transport (queued, the executor's
//                 eventfd signalled, answered from execute()), and the same Get on a bare
//                 sd-bus vtable object whose getter answers at once, alternately
//   SmartApiBlock/unchanged_tick   process() on a frame tick with nothing changed
// Both servers run on one thread of their own with the same loop (poll, sd_bus_process,
// execute() when the executor's descriptor is readable); the client calls from the
// benchmark's thread through the private dbus-daemon. The binary exits non-zero when Get/ours
// takes more than 1.2 times the bare one (medians) (--no_ratio_check or
// VISTREL_BENCH_NO_RATIO_CHECK=1 skip that), or when the unchanged tick allocates on the heap.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "bus_connection.h"
#include "dbus_apis/smart_api_block.h"
#include "ombrix/dbus.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace {

constexpr const char* interface = "com.velk.BackgroundAppearance";
constexpr const char* ours_path = "/com/velk/api/SceneIntelligence";
constexpr const char* bare_path = "/bare/SceneIntelligence";

bool g_failed = false;

Vistrel::BlockConfiguration config() {
    Vistrel::BlockConfiguration c;
    c.set("available", true);
    c.set("default_mask_impact", 0.5);
    return c;
}

int bare_get(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
    return sd_bus_message_append(reply, "d", *static_cast<double*>(userdata));
}

const sd_bus_vtable bare_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MaskImpact", "d", bare_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// Both objects on one server connection, dispatched by a thread of its own.
class Server {
  public:
    explicit Server(const std::string& address)
        : bus_(sim::connect_bus(address)),
          registry_(ombrix::dbus::make_registry(bus_.get())),
          object_(config()) {
        registry_->add_object(object_, ombrix::ObjectPath(ours_path));
        sd_bus_slot* slot = nullptr;
        sd_bus_add_object_vtable(bus_.get(), &slot, bare_path, interface, bare_vtable,
                                 &bare_value_);
        bare_slot_.reset(slot);
        // Asked before the thread starts: sd-bus may dispatch inside the call.
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus_.get(), &unique);
        name_ = unique != nullptr ? unique : "";
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
    }
    const std::string& name() const { return name_; }

  private:
    void loop() {
        const int executor = object_.executor()->event_fd();
        while (!stop_) {
            while (sd_bus_process(bus_.get(), nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), POLLIN, 0}, {executor, POLLIN, 0}};
            if (::poll(fds, 2, 20) > 0 && (fds[1].revents & POLLIN) != 0) {
                object_.execute();
            }
        }
    }

    Vistrel::BusPtr bus_;
    std::shared_ptr<ombrix::API_Registry> registry_;
    SmartApiObject object_;
    double bare_value_ = 0.5;
    Vistrel::SlotPtr bare_slot_;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Bus {
    sim::PrivateBus daemon;
    Server server{daemon.address()};
    Vistrel::BusPtr client = sim::connect_bus(daemon.address());
};

Bus& bus() {
    static Bus b;
    return b;
}

// One Get; false when it failed or answered something else.
bool get_once(sd_bus* client, const std::string& destination, const char* path) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_get_property(client, destination.c_str(), path, interface, "MaskImpact",
                                      &error, &reply, "d");
    double value = 0;
    const bool ok = r >= 0 && sd_bus_message_read(reply, "d", &value) >= 0 && value == 0.5;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
}

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Each iteration makes one Get on each object, in alternating order, each timed on its own,
// so that both see the same load of the machine; the medians are compared.
double g_ours_us = 0;
double g_bare_us = 0;

void get_ours_and_bare(benchmark::State& state) {
    Bus& b = bus();
    const std::string& destination = b.server.name();
    std::vector<double> ours;
    std::vector<double> bare;
    ours.reserve(1 << 16);
    bare.reserve(1 << 16);
    bool first_ours = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == first_ours;
            const auto start = std::chrono::steady_clock::now();
            if (!get_once(b.client.get(), destination, is_ours ? ours_path : bare_path)) {
                state.SkipWithError("Get failed");
                return;
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            (is_ours ? ours : bare).push_back(us);
        }
        first_ours = !first_ours;
    }
    g_ours_us = median(ours);
    g_bare_us = median(bare);
    state.counters["ours_us"] = g_ours_us;
    state.counters["bare_us"] = g_bare_us;
    state.counters["ratio"] = g_ours_us / g_bare_us;
}

// The block as the host holds it: a source connected to its trigger, consumed after a run.
class TickedBlock : public SmartApiBlock {
  public:
    TickedBlock() : SmartApiBlock("scene", config()) { get_inport("trigger_in")->connect(&source); }
    void tick() {
        source.set(frame_timestamp{1, 0});
        process();
        get_inport("trigger_in")->consume();
    }
    Vistrel::OutPort<frame_timestamp> source{
        "clock.frame_out", Vistrel::Datatype("/prefix/well-known.xi/frame_timestamp")};
};

void unchanged_tick(benchmark::State& state) {
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("ombrix_bench-" + std::to_string(::getpid()));
    Vistrel::host::set_pstore_directory(store);
    auto registry = std::make_shared<ombrix::API_Registry>();
    ombrix::install_global_helper(registry, ombrix::ObjectPath(ombrix::dbus::base_path));
    {
        TickedBlock block;
        Vistrel::InPortInternal* trigger = block.get_inport("trigger_in");
        block.tick();
        const std::uint64_t before = bench_support::allocations();
        {
            bench_support::CountAllocations counting;
            for (auto _ : state) {
                block.source.set(frame_timestamp{1, 0});
                block.process();
                trigger->consume();
            }
        }
        const std::uint64_t allocations = bench_support::allocations() - before;
        state.counters["allocs_per_tick"] = benchmark::Counter(static_cast<double>(allocations),
                                                               benchmark::Counter::kAvgIterations);
        if (allocations != 0) {
            g_failed = true;
            state.SkipWithError((std::to_string(allocations) + " heap allocations").c_str());
        }
    }
    std::filesystem::remove_all(store);
}

}  // namespace

int main(int argc, char** argv) {
    bool check_ratio = true;
    if (!bench_support::initialize(argc, argv, check_ratio)) {
        return 1;
    }
    benchmark::RegisterBenchmark("Get/ours_and_bare", get_ours_and_bare)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("SmartApiBlock/unchanged_tick", unchanged_tick)
        ->Unit(benchmark::kNanosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    int status = g_failed ? 1 : 0;
    if (g_bare_us > 0) {
        const double ratio = g_ours_us / g_bare_us;
        const bool ok = ratio <= 1.2;
        std::printf(
            "Get on our object %.1f us, on a bare vtable object %.1f us (medians): %.2fx%s\n",
            g_ours_us, g_bare_us, ratio, bench_support::verdict(ok, check_ratio));
        if (!ok && check_ratio) {
            status = 1;
        }
    }
    return status;
}
