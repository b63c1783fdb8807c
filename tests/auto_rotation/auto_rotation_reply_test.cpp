// AutoRotationMonitor against a bus object whose property read hands back a reply that is
// not positioned at an int, which the host's own bus object never does.

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auto_rotation_monitor.h"
#include "bus_connection.h"
#include "log_capture.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace {

class StringReplyBus : public Vistrel::Bus {
  public:
    explicit StringReplyBus(sd_bus* bus) : bus_(bus) {}
    std::uint64_t timeout_usec() const override { return 1'000'000; }
    void call_method(const char*, const char*, const char*, const char*, Vistrel::MessagePtr&,
                     const char*, ...) override {
        throw Vistrel::SDBusError(ENOTSUP, "not used here");
    }
    void get_property(const char*, const char*, const char*, const char*,
                      Vistrel::MessagePtr& reply, const char*) override {
        sd_bus_message* raw = nullptr;
        // A signal message can be made without a call to answer, unlike a method return; it is
        // never sent and just carries the string.
        ASSERT_GE(sd_bus_message_new_signal(bus_, &raw, "/com/velk/Test", "com.velk.Test", "Reply"),
                  0);
        // Ownership passes to the caller's pointer at once, so the message is released even if a
        // later assertion returns early; raw stays usable below.
        reply.reset(raw);
        ASSERT_GE(sd_bus_message_append(raw, "s", "ninety"), 0);
        // sd-bus refuses to read a message that is not sealed, and the test needs the type
        // mismatch to be what fails.
        ASSERT_GE(sd_bus_message_seal(raw, 1, 0), 0);
        ++reads;
    }
    sd_bus* get_bus() override { return bus_; }

    int reads = 0;

  private:
    // Borrowed: the tests declare the connection first, so it outlives this object.
    sd_bus* bus_;
};

TEST(AutoRotationReply, ReplyWithoutAnIntIsLoggedAndGivesZero) {
    sim::PrivateBus daemon;
    Vistrel::BusPtr connection = sim::connect_bus(daemon.address());
    StringReplyBus bus(connection.get());
    LogCapture log;

    Vistrel::BlockConfiguration config;
    config.set("channel", 0);
    {
        AutoRotationMonitor block("rotation", config, Vistrel::InitTools{&bus, nullptr});
        EXPECT_EQ(bus.reads, 1);
        EXPECT_EQ(block.setup({}).getInt("AutoRotation"), 0);
        const auto* out =
            static_cast<const std::int32_t*>(block.get_outport("auto_rotation_out")->data());
        EXPECT_EQ(*out, 0);
    }
    // Checked after the block's scope has closed, so a message logged by its destructor would
    // count too.
    EXPECT_EQ(
        log.entries,
        (std::vector<CapturedLog>{{1, "Failed to read current auto rotation from DBus reply"}}));
}

// Built on a bus object, started by a host that has none: the re-read in start() finds
// the service absent and says so.
TEST(AutoRotationReply, StartWithoutBusLogsTheFailedReRead) {
    sim::PrivateBus daemon;
    Vistrel::BusPtr connection = sim::connect_bus(daemon.address());
    StringReplyBus bus(connection.get());
    // Empties the host's tools before start(), although the block is still constructed with a bus.
    Vistrel::host::set_tools({});
    LogCapture log;

    Vistrel::BlockConfiguration config;
    config.set("channel", 0);
    {
        AutoRotationMonitor block("rotation", config, Vistrel::InitTools{&bus, nullptr});
        block.start();
        // Still the constructor's read: start() did not fall back on the bus passed at
        // construction.
        EXPECT_EQ(bus.reads, 1);
        EXPECT_EQ(block.setup({}).getInt("AutoRotation"), 0);
    }
    EXPECT_EQ(log.entries,
              (std::vector<CapturedLog>{{1, "Failed to read current auto rotation from DBus reply"},
                                        {1, "Failed to get updated AutoRotation"}}));
}

}  // namespace
