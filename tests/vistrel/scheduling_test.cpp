// Scheduling order of the dispatcher: dependency order whatever the order blocks were
// added in, one run per round for a block fed from several producers, cycles cut where
// documented, and runs posted from a block coming in the next round.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/runtime.h"

namespace {

using namespace std::chrono_literals;
using Vistrel::Block;
using Vistrel::BlockConfiguration;
using Vistrel::Datatype;
using Vistrel::EventPort;
using Vistrel::InPort;
using Vistrel::OutPort;
using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::Loop;

// Publishes, on each run, one more than the sum of its inputs; notes each run in `log`
// with how many inputs it saw triggered, and "!" when its event port was.
class Node : public Block {
  public:
    Node(std::string name, std::vector<std::string>& log, int inputs = 1)
        : Block(std::move(name), BlockConfiguration{}), log_(log) {
        for (int k = 0; k < inputs; ++k) {
            in_.push_back(
                add_inport(std::make_unique<InPort<int>>("in" + std::to_string(k), Datatype("i"))));
        }
        out_ = add_outport(std::make_unique<OutPort<int>>("out", Datatype("i")));
        poke_ = make_eventport("poke");
    }
    bool process() override {
        int sum = 1;
        int triggered = 0;
        for (auto* in : in_) {
            if (in->get() != nullptr) {
                sum += *in->get();
            }
            triggered += in->is_triggered() ? 1 : 0;
        }
        log_.push_back(get_name() + ":" + std::to_string(triggered) +
                       (poke_->is_triggered() ? "!" : ""));
        if (posts_left > 0) {
            --posts_left;
            poke_->post();
        }
        if (publishes_left == 0) {
            publish = false;
        } else if (publishes_left > 0) {
            --publishes_left;
        }
        if (publish) {
            out_->set(sum);
        }
        return true;
    }
    InPort<int>& in(int k) { return *in_[static_cast<std::size_t>(k)]; }
    OutPort<int>& out() { return *out_; }
    EventPort& poke() { return *poke_; }

    bool publish = true;
    int posts_left = 0;
    int publishes_left = -1;  // -1: no limit

  private:
    std::vector<std::string>& log_;
    std::vector<InPort<int>*> in_;
    OutPort<int>* out_;
    EventPort* poke_;
};

class SchedulingTest : public ::testing::Test {
  protected:
    Node& add(const std::string& name, int inputs = 1) {
        nodes_.push_back(std::make_unique<Node>(name, log_, inputs));
        dispatcher_.add(*nodes_.back());
        return *nodes_.back();
    }
    void connect(Node& from, Node& to, int input = 0) {
        dispatcher_.connect(from.out(), to.in(input), from.get_name() + ".out",
                            to.get_name() + ".in");
    }

    std::vector<std::string> log_;
    Loop loop_;
    std::vector<std::unique_ptr<Node>> nodes_;  // destroyed after the dispatcher forgets them
    Dispatcher dispatcher_{loop_, Dispatcher::OnError::propagate};

    void TearDown() override {
        for (auto& n : nodes_) {
            dispatcher_.remove(*n);
        }
    }
};

TEST_F(SchedulingTest, ChainListedConsumersFirstRunsInDependencyOrderInOneRound) {
    // d <- c <- b <- a, added d, c, b, a.
    Node& d = add("d");
    Node& c = add("c");
    Node& b = add("b");
    Node& a = add("a", 0);
    connect(c, d);
    connect(b, c);
    connect(a, b);
    dispatcher_.schedule(a);
    dispatcher_.run_pending();
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "b:1", "c:1", "d:1"}));
    EXPECT_FALSE(dispatcher_.has_pending());
    EXPECT_EQ(d.out().get(), 4);
}

TEST_F(SchedulingTest, BlockFedByTwoProducersListedBetweenThemRunsOnceSeeingBoth) {
    Node& x = add("x", 0);
    Node& sum = add("sum", 2);
    Node& y = add("y", 0);
    connect(x, sum, 0);
    connect(y, sum, 1);
    dispatcher_.schedule(x);
    dispatcher_.schedule(y);
    dispatcher_.run_pending();
    EXPECT_EQ(log_, (std::vector<std::string>{"x:0", "y:0", "sum:2"}));
}

TEST_F(SchedulingTest, NonTriggeringInputOrdersToo) {
    // The reader only looks at its input when its own port fires, and then must see the
    // value of this round: it runs after the producer although it was added first.
    Node& reader = add("reader");
    Node& producer = add("producer", 0);
    connect(producer, reader);
    dispatcher_.schedule(reader);
    dispatcher_.schedule(producer);
    dispatcher_.run_pending();
    EXPECT_EQ(log_, (std::vector<std::string>{"producer:0", "reader:1"}));
}

TEST_F(SchedulingTest, CycleIsCutAtItsFirstAddedBlockAndGoesOnInLaterPasses) {
    Node& a = add("a");
    Node& b = add("b");
    Node& source = add("source", 0);
    Node& merge = add("merge", 2);
    connect(a, b);
    connect(b, merge, 0);
    connect(merge, a);
    connect(source, merge, 1);
    // The cycle a -> b -> merge -> a is cut at a: a ranks before b and merge.
    dispatcher_.schedule(source);
    loop_.iterate(0ms);
    ASSERT_GE(log_.size(), 4u);
    EXPECT_EQ(log_[0], "source:0");
    EXPECT_EQ(log_[1], "merge:1");
    EXPECT_EQ(log_[2], "a:1");
    EXPECT_EQ(log_[3], "b:1");
    // Still bounded per round: the loop gets control back with the cycle pending.
    EXPECT_TRUE(dispatcher_.has_pending());
    const std::size_t after_one = log_.size();
    loop_.iterate(0ms);
    EXPECT_GT(log_.size(), after_one);
}

// Its own output makes it pending in its own run: it runs again in the next pass of the
// same round.
TEST_F(SchedulingTest, BlockFeedingItselfRunsAgainInTheSameRound) {
    Node& a = add("a");
    connect(a, a);
    a.publishes_left = 1;
    dispatcher_.schedule(a);
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "a:1"}));
    EXPECT_FALSE(dispatcher_.has_pending());
}

// A cycle that keeps setting outputs gets (number of blocks + 1) passes a round, no more.
TEST_F(SchedulingTest, CycleGetsExactlyItsPassesPerRound) {
    Node& x = add("x");
    Node& y = add("y");
    connect(x, y);
    connect(y, x);
    dispatcher_.schedule(x);
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"x:0", "y:1", "x:1", "y:1", "x:1", "y:1"}));
    EXPECT_TRUE(dispatcher_.has_pending());
    log_.clear();
    loop_.iterate(0ms);
    EXPECT_EQ(log_.size(), 6u);
}

// A block that reads its own output is a cycle of one: cutting it must not move the block
// before the blocks it reads or after those that read it.
TEST_F(SchedulingTest, SelfFeedingBlockKeepsItsRank) {
    Node& c = add("c");
    Node& b = add("b", 2);
    Node& a = add("a", 0);
    connect(b, c);
    connect(b, b, 1);
    connect(a, b, 0);
    b.publishes_left = 1;
    c.publish = false;
    dispatcher_.schedule(a);
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "b:1", "c:1", "b:1"}));
}

TEST_F(SchedulingTest, PostedRunComesInTheNextRoundWithItsPortTriggered) {
    Node& a = add("a", 0);
    Node& b = add("b");
    connect(a, b);
    a.posts_left = 2;
    dispatcher_.schedule(a);
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "b:1"}));
    EXPECT_TRUE(dispatcher_.has_pending());
    loop_.iterate(0ms);
    loop_.iterate(0ms);
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "b:1", "a:0!", "b:1", "a:0!", "b:1"}));
    EXPECT_FALSE(dispatcher_.has_pending());
}

TEST_F(SchedulingTest, PostOutsideARoundAndFireFromTheDescriptorBothRunTheBlock) {
    Node& a = add("a", 0);
    a.publish = false;
    dispatcher_.refresh();
    a.poke().post();
    EXPECT_TRUE(dispatcher_.is_pending(a));
    loop_.iterate(0ms);
    a.poke().fire();
    loop_.iterate(0ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0!", "a:0!"}));
}

TEST_F(SchedulingTest, BlockRemovedWhilePendingIsNotRun) {
    Node& a = add("a", 0);
    Node& b = add("b");
    connect(a, b);
    dispatcher_.schedule(b);
    dispatcher_.schedule(a);
    dispatcher_.remove(b);
    dispatcher_.run_pending();
    EXPECT_EQ(log_, (std::vector<std::string>{"a:0"}));
}

TEST_F(SchedulingTest, ManyIdleBlocksAndAFanOutRunOnlyWhatIsPending) {
    Node& source = add("source", 0);
    for (int k = 0; k < 2000; ++k) {
        Node& n = add("n" + std::to_string(k));
        if (k % 2 == 0) {
            connect(source, n);
        }
    }
    dispatcher_.schedule(source);
    dispatcher_.run_pending();
    EXPECT_EQ(log_.size(), 1u + 1000u);
    EXPECT_FALSE(dispatcher_.has_pending());
}

TEST_F(SchedulingTest, FanOutListedBeforeItsSourceRunsOnceEachInOrderOverManyRanks) {
    // More blocks than one word of pending bits and than one word of its summary covers.
    const int count = 4200;
    std::vector<Node*> sinks;
    for (int k = 0; k < count; ++k) {
        sinks.push_back(&add("n" + std::to_string(k)));
        sinks.back()->publish = false;
    }
    Node& source = add("source", 0);
    for (int k = count - 1; k >= 0; k -= 3) {
        connect(source, *sinks[static_cast<std::size_t>(k)]);
    }
    dispatcher_.schedule(source);
    dispatcher_.run_pending();
    std::vector<std::string> expected{"source:0"};
    for (int k = (count - 1) % 3; k < count; k += 3) {
        expected.push_back("n" + std::to_string(k) + ":1");
    }
    EXPECT_EQ(log_, expected);
    EXPECT_FALSE(dispatcher_.has_pending());
    // And again: the bits of the first round were all taken. n1 reads nothing, so it
    // keeps its place before the source, which was added after it.
    log_.clear();
    dispatcher_.schedule(source);
    dispatcher_.schedule(*sinks[1]);
    dispatcher_.run_pending();
    expected.insert(expected.begin(), "n1:0");
    EXPECT_EQ(log_, expected);
}

}  // namespace

namespace {

// Counts how often it is formatted: as the standard inserters, only into a good stream.
struct Costly {
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const Costly& c) {
    if (out.good()) {
        ++*c.formatted;
    }
    return out << "costly";
}

// A run consumes what was set since its block's last run, wherever it was set: an output
// set outside its block's run stays new until that block runs, an input connected to an
// output set before stays new until its block runs, and an input fed again after its source
// was removed is new once per set.
TEST_F(SchedulingTest, WhatARunConsumesIsWhatWasSetSinceItsLastRun) {
    // A block with few inputs and one with many (whose sets the dispatcher lists).
    for (const int inputs : {1, 10}) {
        SCOPED_TRACE(inputs);
        log_.clear();
        Node& a = add("a", 0);
        Node& b = add("b", inputs);
        connect(a, b);
        a.out().set(5);  // outside any run
        dispatcher_.run_pending();
        EXPECT_TRUE(a.out().is_triggered());
        EXPECT_FALSE(b.in(0).is_triggered());
        dispatcher_.schedule(a);
        dispatcher_.run_pending();
        EXPECT_FALSE(a.out().is_triggered());

        Node& c = add("c", inputs);
        connect(a, c);
        dispatcher_.run_pending();
        dispatcher_.schedule(c);
        dispatcher_.run_pending();

        dispatcher_.remove(a);
        Node& d = add("d", 0);
        connect(d, b);
        dispatcher_.schedule(d);
        dispatcher_.run_pending();
        dispatcher_.schedule(b);
        dispatcher_.run_pending();
        EXPECT_EQ(log_, (std::vector<std::string>{"b:1", "a:0", "b:1", "c:1", "c:0", "d:0", "b:1",
                                                  "b:0"}));
    }
}

// Outputs of a block with many, connected or not, are no longer new after its run, also
// those set outside it.
TEST_F(SchedulingTest, ABlockWithManyOutputsHasNoneNewAfterItsRun) {
    class Wide : public Block {
      public:
        Wide() : Block("wide", BlockConfiguration{}) {
            for (int k = 0; k < 10; ++k) {
                out.push_back(add_outport(
                    std::make_unique<OutPort<int>>("out" + std::to_string(k), Datatype("i"))));
            }
        }
        bool process() override {
            out[0]->set(1);
            return true;
        }
        std::vector<OutPort<int>*> out;
    } wide;
    dispatcher_.add(wide);
    Node& reader = add("reader");
    dispatcher_.connect(*wide.out[1], reader.in(0), "wide.out1", "reader.in");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        wide.out[1]->set(2);
        wide.out[3]->set(3);
        dispatcher_.run_pending();  // the reader runs; the wide block does not
        EXPECT_TRUE(wide.out[1]->is_triggered());
        EXPECT_TRUE(wide.out[3]->is_triggered());
        dispatcher_.schedule(wide);
        dispatcher_.run_pending();
        for (const auto* port : wide.out) {
            EXPECT_FALSE(port->is_triggered()) << port->get_name();
        }
    }
    EXPECT_EQ(log_, (std::vector<std::string>{"reader:1", "reader:1"}));
    dispatcher_.remove(wide);
}

TEST(LogTest, EntryAboveTheThresholdIsNotFormatted) {
    const int threshold = Vistrel::host::log_threshold();
    std::vector<std::string> seen;
    Vistrel::host::set_log_sink(
        [&seen](int, std::string_view, std::string_view text) { seen.emplace_back(text); });
    Vistrel::host::set_log_threshold(1);
    int formatted = 0;
    Vistrel::ilog(2) << "dropped " << Costly{&formatted};
    Vistrel::logger(3, "dropped %d", 3);
    EXPECT_FALSE(Vistrel::log_enabled(2));
    Vistrel::ilog(1) << "kept " << Costly{&formatted};
    Vistrel::host::set_log_sink(nullptr);
    Vistrel::host::set_log_threshold(threshold);
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"kept costly"}));
}

}  // namespace
