// The plug-in seen from the host: the types it registers, the one symbol it exports, and
// every registered block type built, started, run, stopped and destroyed without leaving a
// descriptor behind. (docs/blocks.md, the inventory, is held true by the runner tests.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "datacache_standin/control.h"
#include "harness.h"
#include "ombrix/dbus.h"
#include "optics_service.h"
#include "positioning_service.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Signal matches the bus daemon holds for all its clients: a bus slot a block leaves
// behind keeps its match.
std::uint32_t match_rules(sd_bus* bus) {
    Vistrel::MessagePtr reply;
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Debug.Stats", "GetStats", &error, &m, "");
    sd_bus_error_free(&error);
    reply.reset(m);
    EXPECT_GE(r, 0) << "the bus daemon keeps no statistics";
    if (r < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (std::string(key) == "MatchRules") {
            std::uint32_t n = 0;
            sd_bus_message_read(m, "v", "u", &n);
            return n;
        }
        sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    return 0;
}

TEST(PluginTest, RegistersItsBlockTypesInTableOrder) {
    vistrel_test::Host host;
    const std::vector<std::string> expected = {
        "OpticsdConnection",   "OpticsConnectionFrameInject", "ExposureWriter", "MotionStatOut",
        "PanTiltMoveReader",   "PanTiltPositionReader",       "FovReader",      "MAEWriter",
        "AutoRotationMonitor", "SceneIntelligenceAPI",        "ExposureAPI",
    };
    EXPECT_EQ(host.type_names(), expected);
}

TEST(PluginTest, ExportsOnlyItsEntry) {
    const std::string command = std::string(NM_PATH) + " -D --defined-only " + VISTREL_TEST_PLUGIN;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        symbols.push_back(name);
    }
    ASSERT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(symbols, std::vector<std::string>{"lib_register_cpp"});
}

// What a client sees of the API objects' base path: an error name, or the XML.
std::string introspect_api_objects(vistrel_test::Host& host, sd_bus* client) {
    const char* server = nullptr;
    sd_bus_get_unique_name(host.bus()->get_bus(), &server);
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(client, &raw, server, ombrix::dbus::base_path,
                                   "org.freedesktop.DBus.Introspectable", "Introspect");
    Vistrel::MessagePtr call(raw);
    std::string seen;
    bool done = false;
    sd_bus_slot* slot = nullptr;
    struct Answer {
        std::string* seen;
        bool* done;
    } answer{&seen, &done};
    sd_bus_call_async(
        client, &slot, call.get(),
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
            auto* a = static_cast<Answer*>(userdata);
            const char* xml = nullptr;
            if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
                *a->seen = e->name;
            } else if (sd_bus_message_read(m, "s", &xml) > 0) {
                *a->seen = xml;
            }
            *a->done = true;
            return 0;
        },
        &answer, 2'000'000);
    Vistrel::SlotPtr owned(slot);
    // The loop does not watch the client's connection: short slices, the client in between.
    auto answered = [&] {
        while (sd_bus_process(client, nullptr) > 0) {
        }
        return done;
    };
    for (int slice = 0; slice < 600 && !answered(); ++slice) {
        host.run_until(answered, std::chrono::milliseconds(5));
    }
    return seen;
}

TEST(PluginTest, EveryBlockTypeCyclesWithoutLeakingDescriptors) {
    namespace standin = datacache_standin;
    standin::reset();
    for (const auto& [name, size] : std::map<std::string, std::uint32_t>{{"motion_stat", 6},
                                                                         {"position", 16},
                                                                         {"move", 20},
                                                                         {"optics", 20},
                                                                         {"pos_compensated", 16}}) {
        standin::create_cache(0, name, size, 16);
    }
    sim::PrivateBus bus;
    sim::PositioningService positioning(bus.address());
    sim::OpticsService::Options lens;
    lens.lens = sim::LensFacts{};
    sim::OpticsService optics(bus.address(), lens);
    vistrel_test::Host host;
    host.connect_bus(bus.address());
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("plugin_test-" + std::to_string(::getpid()));
    Vistrel::host::set_pstore_directory(store);
    auto registry = ombrix::dbus::make_registry(host.bus()->get_bus());
    ombrix::install_global_helper(registry, ombrix::ObjectPath(ombrix::dbus::base_path));
    Vistrel::BusPtr client = sim::connect_bus(bus.address());

    std::map<std::string, Vistrel::BlockConfiguration> configs;
    configs["AutoRotationMonitor"].set("channel", 0);
    configs["SceneIntelligenceAPI"].set("available", true);
    configs["SceneIntelligenceAPI"].set("default_mask_impact", 0.5);

    const std::string api_objects_before = introspect_api_objects(host, client.get());
    ASSERT_FALSE(api_objects_before.empty());
    configs["OpticsdConnection"].set("dbus_service", sim::kOpticsService);
    configs["OpticsdConnection"].set("dbus_object", sim::kOpticsPath);
    // The service keeps its end of every socket it handed out; those are the service's.
    auto drop_peers = [&optics] {
        optics.with_peers([](sim::OpticsService::Peers& peers) { peers = {}; });
    };

    const std::uint32_t matches = match_rules(client.get());
    const std::size_t before = open_descriptors();
    for (const std::string& type : host.type_names()) {
        for (int round = 0; round < 3; ++round) {
            auto block = host.make(type, "cycled", configs[type]);
            block->setup();
            block->start();
            block->run();
            block->stop();
        }
        drop_peers();
        EXPECT_EQ(open_descriptors(), before) << type;
        EXPECT_EQ(introspect_api_objects(host, client.get()), api_objects_before) << type;
        EXPECT_EQ(match_rules(client.get()), matches) << type;
    }

    standin::reset();
    std::filesystem::remove_all(store);
}

}  // namespace
