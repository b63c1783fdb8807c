// AutoRotationMonitor built from the plug-in's registry, on a private bus against the
// positioning simulator.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "harness.h"
#include "positioning_service.h"
#include "private_bus.h"
#include "vistrel/configuration.h"

namespace {

using namespace std::chrono_literals;
using sim::PositioningService;
using vistrel_test::TestBlock;

constexpr const char* kPath0 = "/com/velk/Positioning/AutoRotation/0";
constexpr int kMarkerChannel = 1;

// A service on channel 0 (the blocks') and on the marker channel.
PositioningService::Options served(std::int32_t value, bool on_bus = true) {
    return {.channels = {0, kMarkerChannel}, .value = value, .on_bus = on_bus};
}

// Counts the change signals the host's connection dispatched for one object. The tests
// follow each signal to the block with a marker on another channel, from the same
// service: once the marker is dispatched, so was everything sent before it. (A marker on
// the block's own object would not do: a handler that returns non-zero ends the dispatch
// of that signal to other matches.)
class SignalCounter {
  public:
    SignalCounter(sd_bus* bus, int channel) {
        const std::string rule =
            "type='signal',interface='org.freedesktop.DBus.Properties',path='" +
            sim::auto_rotation_path(channel) + "',member='PropertiesChanged'";
        sd_bus_slot* slot = nullptr;
        EXPECT_GE(sd_bus_add_match(bus, &slot, rule.c_str(), on_signal, &seen_), 0);
        slot_.reset(slot);
    }
    int seen() const { return seen_; }

  private:
    static int on_signal(sd_bus_message*, void* userdata, sd_bus_error*) {
        ++*static_cast<int*>(userdata);
        return 0;
    }
    int seen_ = 0;
    Vistrel::SlotPtr slot_;
};

using vistrel_test::open_descriptors;

class AutoRotationMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_.connect_bus(bus_.address());
        counter_.emplace(host_.bus()->get_bus(), kMarkerChannel);
    }

    std::unique_ptr<TestBlock> make(int channel = 0) {
        Vistrel::BlockConfiguration config;
        config.set("channel", channel);
        return host_.make("AutoRotationMonitor", "rotation", config);
    }

    static int out(const TestBlock& b) { return b.output<std::int32_t>("auto_rotation_out"); }
    static int fact(TestBlock& b) { return b.setup().getInt("AutoRotation"); }

    // Runs the loop until the block has published `value`.
    bool reaches(const TestBlock& block, int value) {
        return host_.run_until([&] { return out(block) == value; });
    }

    // Returns once the host has dispatched everything `via` (and any connection before
    // it) sent so far, and the blocks the event ports it fired have run.
    void settle(PositioningService& via) {
        via.set_value(kMarkerChannel, ++markers_);
        ASSERT_TRUE(host_.run_until([&] { return counter_->seen() >= markers_; }));
        host_.settle();
    }

    // What was logged, for failure messages.
    std::string logged() const {
        std::string text;
        for (const auto& e : host_.logs()) {
            text += std::to_string(e.level) + " " + e.text + "\n";
        }
        return text;
    }

    std::size_t errors() const {
        std::size_t n = 0;
        for (const auto& e : host_.logs()) {
            n += e.level <= 2;
        }
        return n;
    }

    sim::PrivateBus bus_;
    vistrel_test::Host host_;
    std::optional<SignalCounter> counter_;
    int markers_ = 0;
};

TEST_F(AutoRotationMonitorTest, ConstructionReadsTheValueOfItsChannel) {
    PositioningService service(bus_.address(), {.channels = {0, 3}, .value = 90});
    service.set_value_quietly(3, 270);

    auto zero = make(0);
    auto three = make(3);
    EXPECT_EQ(out(*zero), 90);
    EXPECT_EQ(out(*three), 270);
    EXPECT_EQ(zero->publications("auto_rotation_out"), 1u);
    EXPECT_EQ(fact(*zero), 90);
    EXPECT_EQ(fact(*three), 270);
    EXPECT_EQ(zero->setup().keys(), std::vector<std::string>{"AutoRotation"});
    EXPECT_EQ(errors(), 0u);
}

TEST_F(AutoRotationMonitorTest, MissingChannelThrows) {
    PositioningService service(bus_.address());
    try {
        host_.make("AutoRotationMonitor", "rotation", {});
        FAIL() << "built without a channel";
    } catch (const Vistrel::ConfigurationError& e) {
        EXPECT_NE(std::string(e.what()).find("\"channel\""), std::string::npos) << e.what();
    }
}

TEST_F(AutoRotationMonitorTest, ChangesArePublishedOnceAndRepeatsIgnored) {
    PositioningService service(bus_.address(), served(1));
    auto block = make();
    block->start();
    settle(service);
    EXPECT_EQ(block->publications("auto_rotation_out"), 1u);

    service.set_value(0, 2);
    ASSERT_TRUE(reaches(*block, 2));
    EXPECT_EQ(block->publications("auto_rotation_out"), 2u);
    EXPECT_EQ(fact(*block), 2);

    service.set_value(0, 2);
    service.emit_other_properties(0);
    service.emit_invalidated(0);
    settle(service);
    EXPECT_EQ(block->publications("auto_rotation_out"), 2u);

    service.set_value(0, -7);
    ASSERT_TRUE(reaches(*block, -7));
    EXPECT_EQ(block->publications("auto_rotation_out"), 3u);
    EXPECT_EQ(errors(), 0u);
}

TEST_F(AutoRotationMonitorTest, StartPicksUpAChangeMadeBeforeIt) {
    PositioningService service(bus_.address(), served(1));
    auto block = make();
    service.set_value_quietly(0, 4);
    const auto reads = service.get_calls();
    block->start();
    EXPECT_EQ(service.get_calls(), reads + 1);
    ASSERT_TRUE(host_.run_until([&] { return out(*block) == 4; }));
    EXPECT_EQ(block->publications("auto_rotation_out"), 2u);
}

TEST_F(AutoRotationMonitorTest, AbsentServiceIsNeverFollowed) {
    // Connected, so its objects exist, but without the name.
    PositioningService service(bus_.address(), served(5, false));
    auto block = make();
    EXPECT_EQ(out(*block), 0);
    EXPECT_EQ(fact(*block), 0);
    block->start();
    service.take_name();
    service.set_value(0, 6);
    settle(service);
    EXPECT_EQ(out(*block), 0);
    EXPECT_EQ(block->publications("auto_rotation_out"), 1u);
    EXPECT_EQ(service.get_calls(), 0u);
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(AutoRotationMonitorTest, HostWithoutBusCountsAsAbsentService) {
    vistrel_test::Host bare;
    Vistrel::BlockConfiguration config;
    config.set("channel", 0);
    auto block = bare.make("AutoRotationMonitor", "rotation", config);
    EXPECT_EQ(out(*block), 0);
    block->start();
    EXPECT_EQ(fact(*block), 0);
    EXPECT_TRUE(bare.logs().empty());
}

// Gone between construction and start: the match made in start stays, so a service that
// comes back is followed.
TEST_F(AutoRotationMonitorTest, ServiceLeavingBeforeStartIsFollowedWhenBack) {
    PositioningService service(bus_.address(), served(8));
    auto block = make();
    service.release_name();
    block->start();
    EXPECT_EQ(host_.count_logs(1, "Failed to get updated AutoRotation"), 1u);
    EXPECT_EQ(errors(), 1u);

    service.take_name();
    service.set_value(0, 9);
    ASSERT_TRUE(reaches(*block, 9));
}

struct ReadFault {
    const char* name;
    void (*arrange)(PositioningService&);
    std::string log;
};

class ReadFaultTest : public AutoRotationMonitorTest,
                      public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ReadFaultTest, LogsKeepsZeroAndStillFollows) {
    PositioningService service(bus_.address(), served(12));
    GetParam().arrange(service);
    auto block = make();
    EXPECT_EQ(out(*block), 0);
    EXPECT_EQ(fact(*block), 0);
    EXPECT_EQ(host_.count_logs(1, GetParam().log), 1u) << logged();
    EXPECT_EQ(errors(), 1u);

    block->start();
    EXPECT_EQ(host_.count_logs(1, GetParam().log), 2u);
    EXPECT_EQ(host_.count_logs(1, "Failed to get updated AutoRotation"), 1u);

    // Not an absent service: the block is subscribed.
    service.reply_normally();
    service.set_value(0, 13);
    ASSERT_TRUE(reaches(*block, 13));
}

const std::string kGetFailed = std::string("Failed to get property 'AutoRotation' from ") + kPath0;

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFaultTest,
    ::testing::Values(
        ReadFault{"ErrorReply",
                  [](PositioningService& s) {
                      s.reply_error("org.freedesktop.DBus.Error.AccessDenied", "not for you");
                  },
                  kGetFailed + ": not for you"},
        // The host's property read wants the reply's variant, so an empty
        // reply fails there already.
        ReadFault{"EmptyReply", [](PositioningService& s) { s.reply_without_value(); },
                  kGetFailed + ": " + std::strerror(ENXIO)},
        ReadFault{"StringProperty", [](PositioningService& s) { s.reply_wrong_type(); },
                  kGetFailed + ": " + std::strerror(ENXIO)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(AutoRotationMonitorTest, PropertyOfAnotherTypeInSignalChangesNothing) {
    PositioningService service(bus_.address(), served(3));
    auto block = make();
    block->start();
    service.emit_wrong_type(0);
    settle(service);
    EXPECT_EQ(host_.count_logs(1, std::string("Failed to enter array container (property): ") +
                                      std::strerror(ENXIO)),
              1u);
    EXPECT_EQ(out(*block), 3);
    EXPECT_EQ(block->publications("auto_rotation_out"), 1u);
}

TEST_F(AutoRotationMonitorTest, MalformedSignalsChangeNothing) {
    using M = PositioningService::Malformed;
    PositioningService service(bus_.address(), served(3));
    auto block = make();
    block->start();
    for (M kind : {M::no_arguments, M::interface_only, M::int_first, M::other_dictionary}) {
        host_.clear_logs();
        service.emit_malformed(0, kind);
        settle(service);
        EXPECT_EQ(host_.count_logs(1, "Failed to enter PropertiesChanged container"), 1u)
            << static_cast<int>(kind);
        EXPECT_EQ(errors(), 1u) << static_cast<int>(kind);
        EXPECT_EQ(out(*block), 3);
    }
    EXPECT_EQ(block->publications("auto_rotation_out"), 1u);
    service.set_value(0, 4);
    ASSERT_TRUE(reaches(*block, 4));
}

TEST_F(AutoRotationMonitorTest, ForgedSignalFromAnotherConnectionChangesNothing) {
    PositioningService service(bus_.address(), served(3));
    sim::ForgedSender forger(bus_.address());
    auto block = make();
    block->start();

    forger.emit_value(0, 42);
    settle(service);
    EXPECT_EQ(out(*block), 3);
    EXPECT_EQ(fact(*block), 3);
    EXPECT_EQ(block->publications("auto_rotation_out"), 1u);

    service.set_value(0, 4);
    ASSERT_TRUE(reaches(*block, 4));
    EXPECT_EQ(errors(), 0u);
}

// The name moves to another connection: only the new owner is believed.
TEST_F(AutoRotationMonitorTest, FollowsTheCurrentOwnerOfTheName) {
    auto first = std::make_unique<PositioningService>(bus_.address(), served(1));
    PositioningService second(bus_.address(), served(1, false));
    auto block = make();
    block->start();

    first->release_name();
    second.take_name();
    first->set_value(0, 50);
    settle(second);
    EXPECT_EQ(out(*block), 1);

    second.set_value(0, 60);
    ASSERT_TRUE(reaches(*block, 60));

    // Once the owner is gone nobody is believed, the former owner included.
    second.release_name();
    first->set_value(0, 70);
    settle(*first);
    EXPECT_EQ(out(*block), 60);
}

TEST_F(AutoRotationMonitorTest, BuildingAndDestroyingLeavesNothingBehind) {
    PositioningService service(bus_.address(), served(2));
    // The first round warms up what is made once per process.
    make()->start();
    const std::size_t descriptors = open_descriptors();
    for (int round = 0; round < 20; ++round) {
        auto block = make();
        block->start();
        if (round % 2 == 0) {
            ASSERT_TRUE(host_.run_until([&] { return block->publications("auto_rotation_out"); }));
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors);

    // Signals after the blocks are gone reach no handler (the sanitizer would see one).
    service.set_value(0, 3);
    settle(service);
    EXPECT_EQ(errors(), 0u);
}

}  // namespace

// The bus daemon refuses GetNameOwner, so the owner of the name cannot be learned: the
// monitor takes the signals as it would without the check, and says so once.
TEST(AutoRotationMonitorUnknownOwner, GenuineSignalsStillCount) {
    sim::PrivateBus bus(sim::PrivateBus::WithPolicy{
        "    <deny send_destination=\"org.freedesktop.DBus\" "
        "send_interface=\"org.freedesktop.DBus\" send_member=\"GetNameOwner\"/>\n"});
    vistrel_test::Host host;
    host.connect_bus(bus.address());
    PositioningService service(bus.address(), served(1));
    Vistrel::BlockConfiguration config;
    config.set("channel", 0);
    auto block = host.make("AutoRotationMonitor", "rotation", config);
    block->start();

    service.set_value(0, 5);
    ASSERT_TRUE(
        host.run_until([&] { return block->output<std::int32_t>("auto_rotation_out") == 5; }));
    std::size_t fallbacks = 0;
    for (const auto& e : host.logs()) {
        fallbacks += e.level == 2 && e.text.find("taken from any sender") != std::string::npos;
    }
    EXPECT_EQ(fallbacks, 1u);
    service.set_value(0, 6);
    ASSERT_TRUE(
        host.run_until([&] { return block->output<std::int32_t>("auto_rotation_out") == 6; }));
}
