// The plug-in seen from the host: the types it registers, the one symbol it exports, and
// every registered block type built, started, run, stopped and destroyed without leaving a
// descriptor behind. (docs/blocks.md, the inventory, is held true by the runner tests.)

#include <dlfcn.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "bus_call.h"
#include "bus_connection.h"
#include "datacache_standin/control.h"
#include "descriptors.h"
#include "harness.h"
#include "ombrix/dbus.h"
#include "optics_service.h"
#include "positioning_service.h"
#include "private_bus.h"
#include "vistrel/host.h"
#include "vistrel/registry.h"

namespace {

using vistrel_test::open_descriptors;

// Signal matches the bus daemon holds for all its clients: a bus slot a block leaves
// behind keeps its match.
std::uint32_t match_rules(sd_bus* bus) {
    // Owns the message that the call hands back through the raw pointer m. Once reset has taken
    // it, every return below releases it, including the one made from inside two open containers.
    Vistrel::MessagePtr reply;
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Debug.Stats", "GetStats", &error, &m, "");
    // Freed before the result is looked at, so the success and failure paths share one cleanup.
    // The check below relies on r alone.
    sd_bus_error_free(&error);
    reply.reset(m);
    EXPECT_GE(r, 0) << "the bus daemon keeps no statistics";
    // The reply is an array of string-to-variant entries. Entering a container gives 0 when
    // nothing is left and a negative value on error, so the same "> 0" test ends the loop in both
    // cases.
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
        // An entry has to be read to its end before it can be left. Without the skip the exit
        // would fail, and the next enter would not find the following entry.
        sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    return 0;
}

// The documented datatype id of every port name the blocks use, written from the block
// descriptions (not from docs/blocks.md, which the tests may regenerate). A port name means
// the same record wherever it appears.
const std::map<std::string, std::string> kDocumentedPortIds = {
    {"exposure_in", "/prefix/well-known.fvf/sensor_exposure"},
    {"timestamp_in", "/prefix/well-known.xi/frame_timestamp"},
    {"mae_compensation_status_in", "/prefix/well-known.b/bool"},
    {"frame_time_in", "/prefix/well-known.xi/frame_timestamp"},
    {"pt_move_out", "/prefix/well-known.b/bool"},
    {"pt_target_speed_out", "/prefix/well-known.ff/pt_pair"},
    {"pt_target_speed_ratio_out", "/prefix/well-known.ff/pt_pair"},
    {"pt_position_out", "/prefix/well-known.ff/pt_pair"},
    {"fov_out", "/prefix/well-known.ff/fov_type"},
    {"motion_stat_out", "/prefix/well-known.a((xi)nnn)/motion_stat"},
    {"auto_rotation_out", "/prefix/well-known.i/int"},
    {"dioptre_ctrl_in", "/prefix/well-known.ffi/dioptre_ctrl"},
    {"f_number_in", "/prefix/well-known.f/f_number"},
    {"daynight_environment_in", "/prefix/well-known.b/bool"},
    {"optics_reset_done_in", "/prefix/well-known.b/bool"},
    {"meta_data_in", "frame-metadata"},
    {"dioptre_out", "/prefix/well-known.f/float"},
    {"dioptre_ts_out", "/prefix/well-known.fu/timestamped_float"},
    {"dioptre_extended_limits_out", "/prefix/well-known.ffffff/dioptre_range"},
    {"focus_move_responses_out", "/prefix/well-known.a(bbi)/move_responses"},
    {"magnification_out", "/prefix/well-known.f/float"},
    {"magnification_datacache_out", "/prefix/well-known.f/float"},
    {"magnification_moving_out", "/prefix/well-known.bb/magnification_move"},
    {"magnification_target_out", "/prefix/well-known.f/float"},
    {"efl_out", "/prefix/well-known.f/float"},
    {"f_number_out", "/prefix/well-known.f/float"},
    {"f_number_range_out", "/prefix/well-known.ffff/f_number_range"},
    {"ir_cut_state_out", "/prefix/well-known.b/bool"},
    {"IrCutFilter", "/prefix/well-known.s/string"},
    {"focus_reset_done_out", "/prefix/well-known.b/bool"},
    {"light_measure_out", "/prefix/well-known.f/float"},
    {"reset_done_out", "/prefix/well-known.b/bool"},
    {"lens_changed_out", "/prefix/well-known.b/bool"},
    {"trigger_in", "/prefix/well-known.xi/frame_timestamp"},
    {"background_appearance_settings_out",
     "/prefix/well-known.bbfbb/background_appearance_settings"},
};

// Goes from the ports to the table, so a table row that no block uses is not reported. Both checks
// are non-fatal, which lets one run list every wrong port of a block.
void expect_documented_ids(const std::string& type, const std::vector<Vistrel::PortInfo>& ports) {
    for (const auto& port : ports) {
        const auto documented = kDocumentedPortIds.find(port.name);
        if (documented == kDocumentedPortIds.end()) {
            ADD_FAILURE() << type << " has the undocumented port " << port.name;
        } else {
            EXPECT_EQ(port.datatype, documented->second) << type << "." << port.name;
        }
    }
}

// A registry that throws at one registration, as a failing framework registry may.
class ThrowingRegistry : public Vistrel::IRegistry {
  public:
    // Counts from 1: the registration with this number throws. 0 never matches, since names.size()
    // + 1 is at least 1, and so makes a registry that accepts everything.
    explicit ThrowingRegistry(std::size_t fail_at) : fail_at_(fail_at) {}
    void register_factory(std::string type_name, Vistrel::BlockFactory factory) override {
        // Tested before anything is stored, so a refused registration leaves no trace. With
        // fail_at 6 and five names held, 5 + 1 matches and both vectors stay at five entries.
        if (names.size() + 1 == fail_at_) {
            throw std::runtime_error("registry full");
        }
        names.push_back(std::move(type_name));
        factories.push_back(std::move(factory));
    }
    // Filled in step with factories: the name at an index belongs to the factory at the same
    // index.
    std::vector<std::string> names;
    std::vector<Vistrel::BlockFactory> factories;

  private:
    std::size_t fail_at_;
};

// The exception leaves the entry; what was registered before it stays, nothing after it
// is tried.
TEST(PluginTest, RegistryThrowingHalfWayKeepsTheEarlierRegistrations) {
    // RTLD_NOW resolves the symbols here, so a missing one fails the assertion below with
    // dlerror's text instead of ending the process in a later call.
    void* library = dlopen(VISTREL_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Entry = int (*)(Vistrel::IRegistry*);
    // dlsym gives an untyped pointer, so the compiler cannot check this signature against the
    // plug-in's. A change to the entry's parameters or result has to be repeated in Entry.
    const auto entry = reinterpret_cast<Entry>(dlsym(library, "lib_register_cpp"));
    ASSERT_NE(entry, nullptr);
    // The run that never throws supplies the reference order against which the shortened runs are
    // compared.
    ThrowingRegistry complete(0);
    EXPECT_EQ(entry(&complete), 0);
    // The 11 in the list below stands for the last registration. A new block type changes this
    // count, that list and the expected names in the table order test.
    ASSERT_EQ(complete.names.size(), 11u);
    // First, middle and last: the names kept are none, the first five and the first ten, which is
    // the prefix of length fail_at - 1.
    for (const std::size_t fail_at : {std::size_t{1}, std::size_t{6}, std::size_t{11}}) {
        SCOPED_TRACE(fail_at);
        ThrowingRegistry registry(fail_at);
        EXPECT_THROW(entry(&registry), std::runtime_error);
        EXPECT_EQ(registry.names,
                  std::vector<std::string>(
                      complete.names.begin(),
                      complete.names.begin() + static_cast<std::ptrdiff_t>(fail_at - 1)));
    }
    // Factories built in the library go before it.
    complete.factories.clear();
    // The registries of the loop are gone with their scope, and complete, which outlives this
    // call, now holds only names. An assertion that returns earlier skips the unload, so the
    // factories' code is still mapped when they are destroyed.
    dlclose(library);
}

// Comparing whole vectors checks order, count and duplicates together, so moving an entry in the
// plug-in's table fails here too.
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
        // Three fields are expected because defined symbols come with an address. An undefined one
        // has none, and its name would land in kind, so the parsing depends on --defined-only.
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        symbols.push_back(name);
    }
    // Closed only after the output is read to its end. The exit status is checked first, so a
    // failing nm is reported as such and not as a wrong symbol list.
    ASSERT_EQ(::pclose(pipe), 0) << command;
    EXPECT_EQ(symbols, std::vector<std::string>{"lib_register_cpp"});
}

// What a client sees of the API objects' base path: an error name, or the XML.
std::string introspect_api_objects(vistrel_test::Host& host, sd_bus* client) {
    // The call is addressed to the unique name of the host's own connection, so it needs no
    // well-known name to be claimed.
    const char* server = nullptr;
    sd_bus_get_unique_name(host.bus()->get_bus(), &server);
    sd_bus_message* raw = nullptr;
    sd_bus_message_new_method_call(client, &raw, server, ombrix::dbus::base_path,
                                   "org.freedesktop.DBus.Introspectable", "Introspect");
    Vistrel::MessagePtr call(raw);
    vistrel_test::BusReply reply;
    // Sent asynchronously because the host's loop is turned further down in this same function: a
    // call that blocked here would keep the loop from answering.
    vistrel_test::call_async(client, call.get(), reply);
    // The loop does not watch the client's connection: short slices, the client in between.
    auto answered = [&] {
        // Handles the client's pending work until none is left or an error comes back, then tells
        // whether the reply has arrived.
        while (sd_bus_process(client, nullptr) > 0) {
        }
        return reply.done;
    };
    // At most 600 slices of 5 ms, about three seconds. The condition runs first, so the client
    // gets its turn before the host's first slice.
    for (int slice = 0; slice < 600 && !answered(); ++slice) {
        host.run_until(answered, std::chrono::milliseconds(5));
    }
    // An error is a valid result here: with no object at the path, the error's name is what must
    // be the same before and after a block's life.
    if (!reply.error_name.empty()) {
        return reply.error_name;
    }
    const char* xml = nullptr;
    // The text belongs to the reply message. Returning it makes a std::string copy before reply
    // goes out of scope.
    if (reply.message && sd_bus_message_read(reply.message.get(), "s", &xml) > 0) {
        return xml;
    }
    // Empty means no reply in time, or one without a string; the caller asserts that its first
    // result is not empty.
    return {};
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
    // Declared before the services, the host and the client, and so destroyed after them: their
    // connections close while the bus still exists.
    sim::PrivateBus bus;
    sim::PositioningService positioning(bus.address());
    sim::OpticsService::Options lens;
    lens.lens = sim::LensFacts{};
    sim::OpticsService optics(bus.address(), lens);
    vistrel_test::Host host;
    host.connect_bus(bus.address());
    // The process id keeps test processes running side by side out of each other's store.
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("plugin_test-" + std::to_string(::getpid()));
    Vistrel::host::set_pstore_directory(store);
    auto registry = ombrix::dbus::make_registry(host.bus()->get_bus());
    // Installed before the first introspection, so whatever it adds under the base path is part of
    // the state compared against.
    ombrix::install_global_helper(registry, ombrix::ObjectPath(ombrix::dbus::base_path));
    // A connection apart from the host's, to look at it from outside. It is opened before the
    // descriptors are counted, so it is part of the baseline.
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

    // Both baselines are taken once, after everything long-lived is open, and not renewed per
    // type. A leak therefore also fails the types after it: the first one reported is the one to
    // look at.
    const std::uint32_t matches = match_rules(client.get());
    const std::size_t before = open_descriptors();
    for (const std::string& type : host.type_names()) {
        // Each round reuses the type, name and configuration, so the later ones start on whatever
        // the earlier ones left behind.
        for (int round = 0; round < 3; ++round) {
            // For a type without settings above, the lookup inserts an empty configuration.
            auto block = host.make(type, "cycled", configs[type]);
            // The ports are read before setup, straight after construction, and once per type is
            // enough.
            if (round == 0) {
                expect_documented_ids(type, block->block().get_inports_info());
                expect_documented_ids(type, block->block().get_outports_info());
            }
            block->setup();
            block->start();
            block->run();
            // The block is destroyed at the end of the round, after its stop, so none is alive
            // when the checks below run.
            block->stop();
        }
        // Has to come before the count, which would otherwise include the service's ends of the
        // sockets and differ from the baseline.
        drop_peers();
        EXPECT_EQ(open_descriptors(), before) << type;
        // An API object still registered after its block is gone would show up as a different
        // answer at the base path.
        EXPECT_EQ(introspect_api_objects(host, client.get()), api_objects_before) << type;
        EXPECT_EQ(match_rules(client.get()), matches) << type;
    }

    standin::reset();
    std::filesystem::remove_all(store);
}

}  // namespace
