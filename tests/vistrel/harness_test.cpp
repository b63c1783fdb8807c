// The block harness, on the toy plug-in.

#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "vistrel/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Vistrel::BlockConfiguration;
using vistrel_test::Host;

void fire(Vistrel::Block& block, const char* port) {
    vistrel_test::fire_event(block, port);
}

// The framework builds a new fixture for each test, so logs, blocks and debug values in one test's
// Host cannot leak into the next.
class HarnessTest : public ::testing::Test {
  protected:
    Host host_{TOY_PLUGIN};
};

TEST_F(HarnessTest, InputsTriggerOneRunAndLogsCarryTheBlockName) {
    auto p = host_.make("PassThrough", "p");
    EXPECT_EQ(host_.count_logs(3, "construct p"), 1u);
    EXPECT_EQ(host_.logs().back().block, "p");
    p->set_input("value_in", 5);
    EXPECT_TRUE(p->run());
    EXPECT_TRUE(p->output<bool>("triggered_out"));
    EXPECT_EQ(p->output<int>("value_out"), 5);
    EXPECT_EQ(p->publications("value_out"), 1u);
    // The first run used up the trigger set by set_input. This run still returns true, but
    // triggered_out goes false and value_out stays at one publication.
    EXPECT_TRUE(p->run());
    EXPECT_FALSE(p->output<bool>("triggered_out"));
    EXPECT_EQ(p->publications("value_out"), 1u);
    EXPECT_THROW(p->set_input("nothing_in", 1), std::invalid_argument);
    EXPECT_THROW((void)p->output<int>("nothing_out"), std::invalid_argument);
}

TEST_F(HarnessTest, ExceptionsFromProcessReachTheTestAndTriggersStillClear) {
    BlockConfiguration config;
    config.set("throw_in", "process");
    auto t = host_.make("PassThrough", "t", config);
    t->set_input("value_in", 3);
    EXPECT_THROW(t->run(), std::runtime_error);
    // A trigger left set by the throwing run would make the next run treat the old 3 as new input.
    EXPECT_FALSE(t->block().get_inport("value_in")->is_triggered());
}

TEST_F(HarnessTest, SuperblockRunGoesThroughItsInternalConnection) {
    auto pair = host_.make("Pair", "pair");
    pair->set_input("value_in", 7);
    pair->run();
    EXPECT_EQ(pair->output<int>("value_out"), 7);
    EXPECT_TRUE(pair->output<bool>("triggered_out"));
}

TEST_F(HarnessTest, RunUntilServesEventPortsAndDebugValues) {
    auto e = host_.make("Eventer", "e");
    e->start();
    fire(e->block(), "event_trigger");
    // ASSERT, because the exact counts below mean nothing if the event was not served within 5 s.
    ASSERT_TRUE(host_.run_until([&] { return e->publications("runs_out") == 1; }, 5s));
    host_.settle();
    // Still 1 after settling: one event gives one run, with no late second one.
    EXPECT_EQ(e->publications("runs_out"), 1u);
    EXPECT_EQ(host_.debug("e", "runs"), Vistrel::DebugValue(1));
    EXPECT_FALSE(host_.debug("e", "other").has_value());
}

TEST_F(HarnessTest, FdPortsByLoopAndByHand) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    // Both ends get owners at once, so a failing ASSERT still closes them. The block is declared
    // later and is therefore destroyed before its descriptor closes.
    Vistrel::UniqueFd read_end(ends[0]);
    Vistrel::UniqueFd write_end(ends[1]);
    BlockConfiguration config;
    config.set("fd", read_end.get());
    auto r = host_.make("PipeReader", "r", config);
    ASSERT_EQ(write(write_end.get(), "xy", 2), 2);
    ASSERT_TRUE(host_.run_until([&] { return r->publications("bytes_out") == 1; }, 5s));
    EXPECT_EQ(r->output<int>("bytes_out"), 2);
    // No new bytes are written here: fire_fd sets the trigger by hand, and run() clears it without
    // the loop taking part.
    r->fire_fd("pipe_fdport");
    EXPECT_TRUE(r->block().own_fdports().front()->is_triggered());
    r->run();
    EXPECT_FALSE(r->block().own_fdports().front()->is_triggered());
    EXPECT_THROW(r->fire_fd("nothing_fdport"), std::invalid_argument);
}

// A plain TEST, since the Host has to die in an inner scope while the block lives on. Setting
// inputs, running and reading outputs must not depend on a live Host.
TEST(HarnessLifetimeTest, BlocksMayOutliveTheirHost) {
    std::unique_ptr<vistrel_test::TestBlock> p;
    {
        Host host(TOY_PLUGIN);
        p = host.make("PassThrough", "p");
    }
    p->set_input("value_in", 2);
    p->run();
    EXPECT_EQ(p->output<int>("value_out"), 2);
}

}  // namespace
