// The binary trace file: every event as a slice in Perfetto's format, read back by a small
// decoder of our own; runs that hold others begun before them; and a limit that bounds the
// whole file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "perfetto_trace.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

namespace {

using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::RunTrace;
using Vistrel::runtime::Tracer;
namespace pf = vistrel_test::perfetto;

class PerfettoTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vistrel-perfetto-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = (dir_ / "trace.perfetto-trace").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string bytes() const {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::filesystem::path dir_;
    std::string file_;
};

const std::vector<std::string> kPaths = {"clock", "optics/opticsd_inbound", "a \"quoted\" name",
                                         "x"};

// Event k of a fixed sequence: blocks of every path with varied causes (one in seven
// failed), bus dispatches whose message count is k, timers; some back to back (the end of
// one the start of the next), others apart, a few long.
std::uint64_t feed(RunTrace& trace, std::uint64_t count, std::uint64_t at) {
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t begin = at + (k % 4 == 0 ? 0 : 700 + 9 * (k % 5));
        const std::uint64_t end = begin + (k % 101 == 0 ? 90'000 : 10 * (k % 13));
        switch (k % 3) {
            case 0: {
                const auto id = static_cast<std::uint32_t>(k / 3 % kPaths.size());
                const auto causes = static_cast<unsigned>(k % 16);
                // As the dispatcher tells of runs, and as a tracer that forwards them.
                if (k / 3 % 2 == 0) {
                    trace.on_block_run(id, kPaths[id], causes, begin, end, k % 7 == 0);
                } else {
                    trace.block_run(id, kPaths[id], causes, begin, end, k % 7 == 0);
                }
                break;
            }
            case 1:
                trace.bus_dispatch(begin, end, static_cast<unsigned>(k % 1'000'000));
                break;
            default:
                trace.timer(begin, end);
        }
        at = end;
    }
    return at;
}

// The slices are feed()'s events from `first` on, in order, each with its name, category
// and args, none nested, their times rising.
void expect_sequence(const pf::Trace& trace, std::uint64_t first, std::uint64_t count) {
    ASSERT_EQ(trace.slices.size(), count);
    std::uint64_t last_end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t k = first + i;
        const pf::Slice& s = trace.slices[i];
        SCOPED_TRACE(k);
        EXPECT_EQ(s.depth, 0u);
        EXPECT_GE(s.begin_ns, last_end);
        EXPECT_GE(s.end_ns, s.begin_ns);
        if (k % 13 == 0 && k % 101 != 0) {
            EXPECT_EQ(s.end_ns, s.begin_ns);
        }
        last_end = s.end_ns;
        switch (k % 3) {
            case 0: {
                std::map<std::string, std::string> args = {
                    {"trigger", RunTrace::trigger_text(static_cast<unsigned>(k % 16))}};
                if (k % 7 == 0) {
                    args["exception"] = "true";
                }
                EXPECT_EQ(s.name, kPaths[k / 3 % kPaths.size()]);
                EXPECT_EQ(s.category, "block");
                EXPECT_EQ(s.args, args);
                break;
            }
            case 1:
                EXPECT_EQ(s.name, "bus dispatch");
                EXPECT_EQ(s.category, "bus");
                EXPECT_EQ(s.args, (std::map<std::string, std::string>{
                                      {"messages", std::to_string(k % 1'000'000)}}));
                break;
            default:
                EXPECT_EQ(s.name, "timer");
                EXPECT_EQ(s.category, "timer");
                EXPECT_TRUE(s.args.empty());
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(TraceFormat, TheExtensionChoosesIt) {
    EXPECT_EQ(RunTrace::format_of("run.perfetto-trace"), RunTrace::Format::perfetto);
    EXPECT_EQ(RunTrace::format_of("/tmp/a.b/run.pftrace"), RunTrace::Format::perfetto);
    EXPECT_EQ(RunTrace::format_of("run.json"), RunTrace::Format::json);
    EXPECT_EQ(RunTrace::format_of("run.trace"), RunTrace::Format::json);
    EXPECT_EQ(RunTrace::format_of("pftrace"), RunTrace::Format::json);
}

TEST_F(PerfettoTraceTest, EveryEventIsASliceInOrder) {
    // More than the in-memory buffer, so that spilled events are read back.
    constexpr std::uint64_t kEvents = 70'000;
    {
        RunTrace trace(file_);
        EXPECT_EQ(trace.format(), RunTrace::Format::perfetto);
        feed(trace, kEvents, Tracer::stamp());
        trace.finish();
        EXPECT_EQ(trace.events_written(), kEvents);
        EXPECT_EQ(trace.events_dropped(), 0u);
    }
    const std::string file = bytes();
    const pf::Trace trace = pf::read(file);
    EXPECT_EQ(trace.process_name, "vistrel-run");
    EXPECT_EQ(trace.thread_name, "loop");
    EXPECT_TRUE(trace.instants.empty());
    expect_sequence(trace, 0, kEvents);
    // Each event is its two packets, a few bytes each.
    EXPECT_LT(file.size(), kEvents * 40);
}

// A run noted after the runs it held (a run started from inside another, or from a timer)
// is begun before them, so that they nest inside it.
TEST_F(PerfettoTraceTest, ARunThatHeldOthersBeginsBeforeThem) {
    {
        RunTrace trace(file_);
        // Times from the tracer's creation on.
        const std::uint64_t t = Tracer::stamp();
        trace.block_run(0, "a", Dispatcher::cause_input, t, t + 1000, false);
        // "outer" holds "inner" and a timer that holds "deep"; it ends after them.
        trace.block_run(2, "inner", Dispatcher::cause_request, t + 1200, t + 1300, false);
        trace.block_run(3, "deep", Dispatcher::cause_request, t + 1500, t + 1600, false);
        trace.timer(t + 1400, t + 1700);
        trace.block_run(1, "outer", Dispatcher::cause_fd_port, t + 1000, t + 2000, true);
        trace.block_run(0, "a", Dispatcher::cause_input, t + 2000, t + 2100, false);
        trace.finish();
    }
    const pf::Trace trace = pf::read(bytes());
    std::vector<std::pair<std::string, unsigned>> order;
    for (const pf::Slice& s : trace.slices) {
        order.emplace_back(s.name, s.depth);
    }
    const std::vector<std::pair<std::string, unsigned>> expected = {
        {"a", 0}, {"outer", 0}, {"inner", 1}, {"timer", 1}, {"deep", 2}, {"a", 0}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(trace.slices[1].args.at("trigger"), "fd port");
    EXPECT_EQ(trace.slices[1].args.at("exception"), "true");
    EXPECT_LT(trace.slices[1].begin_ns, trace.slices[2].begin_ns);
    EXPECT_GT(trace.slices[1].end_ns, trace.slices[3].end_ns);
}

// With a limit, the file (head and all) fits in it and holds the latest events that fit,
// with an instant event where they begin that says how many earlier ones went.
TEST_F(PerfettoTraceTest, ALimitBoundsTheWholeFile) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t events;
    };
    const std::vector<Case> cases = {
        {2'000, 5'000},         // less than one chunk
        {300'000, 200'000},     // many small chunks, the ring turned many times
        {6'000'000, 400'000},   // full chunks in a ring of several
        {50'000'000, 100'000},  // all fit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::uint64_t dropped = 0;
        {
            RunTrace trace(file_, c.limit);
            feed(trace, c.events, Tracer::stamp());
            trace.finish();
            dropped = trace.events_dropped();
            EXPECT_EQ(trace.events_written() + dropped, c.events);
        }
        const std::string file = bytes();
        EXPECT_LE(file.size(), c.limit);
        const pf::Trace trace = pf::read(file);
        expect_sequence(trace, dropped, c.events - dropped);
        if (dropped == 0) {
            EXPECT_TRUE(trace.instants.empty());
            continue;
        }
        // An event's packets are well under 100 bytes, and sizes are bounded with less than
        // 100 to spare: one more would not have fitted.
        EXPECT_GT(file.size() + 200, c.limit);
        ASSERT_EQ(trace.instants.size(), 1u);
        const pf::Slice& note = trace.instants[0];
        EXPECT_EQ(note.name, "earlier events dropped");
        EXPECT_EQ(note.args.at("dropped"), std::to_string(dropped));
        EXPECT_EQ(note.args.at("limit_bytes"), std::to_string(c.limit));
        EXPECT_EQ(note.begin_ns, trace.slices.at(0).begin_ns);
    }
}

}  // namespace
