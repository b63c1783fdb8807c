// The plug-in seen from the host: the types it registers, the one symbol it exports, and
// every registered block type built, started, run, stopped and destroyed without leaving a
// descriptor behind. (docs/blocks.md, the inventory, is held true by the runner tests.)

#include <gtest/gtest.h>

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

#include "datacache_standin/control.h"
#include "harness.h"
#include "positioning_service.h"
#include "private_bus.h"

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(PluginTest, RegistersItsBlockTypesInTableOrder) {
    vistrel_test::Host host;
    const std::vector<std::string> expected = {
        "OpticsConnectionFrameInject", "ExposureWriter", "MotionStatOut", "PanTiltMoveReader",
        "PanTiltPositionReader",       "FovReader",      "MAEWriter",     "AutoRotationMonitor",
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
    vistrel_test::Host host;
    host.connect_bus(bus.address());

    std::map<std::string, Vistrel::BlockConfiguration> configs;
    configs["AutoRotationMonitor"].set("channel", 0);

    const std::size_t before = open_descriptors();
    for (const std::string& type : host.type_names()) {
        for (int round = 0; round < 3; ++round) {
            auto block = host.make(type, "cycled", configs[type]);
            block->setup();
            block->start();
            block->run();
            block->stop();
        }
        EXPECT_EQ(open_descriptors(), before) << type;
    }

    standin::reset();
}

}  // namespace
