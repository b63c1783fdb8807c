// The trace file: every event as Trace Event Format JSON, and with a limit the last events
// that fit, with the drop said in the file.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

namespace {

using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::RunTrace;
using Vistrel::runtime::Tracer;

class TraceTest : public ::testing::Test {
  protected:
    std::string text() const {
        std::ifstream in(file_);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    const vistrel_test::TempDir dir_{"vistrel-trace-test"};
    const std::string file_ = (dir_ / "trace.json").string();
};

const std::vector<std::string> kPaths = {"clock", "optics/opticsd_inbound", "a \"quoted\" name",
                                         "x"};

// Event k of a fixed sequence: blocks of every path with varied causes (one in seven
// failed), bus dispatches whose message count is k, timers; each a little after the last.
// Block runs come as the dispatcher tells of them, but every other one as a tracer that
// forwards them does (straight to block_run).
void feed(RunTrace& trace, std::uint64_t count, std::uint64_t from) {
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t begin = from + 1000 * k;
        const std::uint64_t end = begin + 10 * (k % 13);
        switch (k % 3) {
            case 0: {
                const auto id = static_cast<std::uint32_t>(k / 3 % kPaths.size());
                const auto causes = static_cast<unsigned>(k % 16);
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
    }
}

// Whether the JSON event is event k of feed()'s sequence, its times aside.
bool is_event(const nlohmann::json& e, std::uint64_t k) {
    if (e.at("ph") != "X" || e.at("pid") != 1 || e.at("tid") != 1) {
        return false;
    }
    switch (k % 3) {
        case 0: {
            const auto& args = e.at("args");
            return e.at("cat") == "block" && e.at("name") == kPaths[k / 3 % kPaths.size()] &&
                   args.at("trigger") == RunTrace::trigger_text(static_cast<unsigned>(k % 16)) &&
                   args.contains("exception") == (k % 7 == 0) &&
                   args.size() == (k % 7 == 0 ? 2u : 1u);
        }
        case 1:
            return e.at("cat") == "bus" && e.at("name") == "bus dispatch" &&
                   e.at("args").at("messages") == k % 1'000'000;
        default:
            return e.at("cat") == "timer" && e.at("name") == "timer" && !e.contains("args");
    }
}

// Whether `at` starts digits, a point and three digits, then `after`.
bool three_decimals(const std::string& line, std::size_t at, char after) {
    const std::size_t point = line.find('.', at);
    if (point == std::string::npos || point == at || point + 4 >= line.size()) {
        return false;
    }
    for (std::size_t k = at; k < point + 4; ++k) {
        if (k != point && (line[k] < '0' || line[k] > '9')) {
            return false;
        }
    }
    return line[point + 4] == after;
}

// Every event line has times in microseconds with three decimals; the events are feed()'s
// from `first` on, in order, with rising times.
void expect_sequence(const std::string& text, const nlohmann::json& events, std::uint64_t first) {
    std::istringstream lines(text);
    std::string line;
    std::size_t timed = 0;
    while (std::getline(lines, line)) {
        if (line.find("\"ph\":\"X\"") != std::string::npos) {
            const std::size_t ts = line.find("\"ts\":");
            const std::size_t dur = line.find(",\"dur\":");
            ASSERT_TRUE(ts != std::string::npos && dur != std::string::npos) << line;
            ASSERT_TRUE(three_decimals(line, ts + 5, ',') && three_decimals(line, dur + 7, ','))
                << line;
            ++timed;
        }
    }
    double last = -1;
    std::uint64_t k = first;
    for (const auto& e : events) {
        if (e.at("ph") != "X") {
            continue;
        }
        ASSERT_TRUE(is_event(e, k)) << k << ": " << e;
        ASSERT_GT(e.at("ts").get<double>(), last) << e;
        if (k % 13 == 0) {
            ASSERT_EQ(e.at("dur"), 0.0) << e;
        }
        last = e.at("ts").get<double>();
        ++k;
    }
    EXPECT_EQ(timed, k - first);
}

TEST_F(TraceTest, EveryEventIsWrittenWithoutALimit) {
    // More than the in-memory buffer, so that spilled events are read back.
    constexpr std::uint64_t kEvents = 70'000;
    {
        RunTrace trace(file_);
        feed(trace, kEvents, Tracer::stamp());
        trace.finish();
        EXPECT_EQ(trace.events_written(), kEvents);
        EXPECT_EQ(trace.events_dropped(), 0u);
    }
    const std::string written = text();
    const auto json = nlohmann::json::parse(written);
    EXPECT_FALSE(json.contains("otherData"));
    expect_sequence(written, json.at("traceEvents"), 0);
    EXPECT_EQ(json.at("traceEvents").size(), kEvents + 2);  // and the two metadata events
}

// The totals count every run, noted in place or told, with a file or without, and after the
// file is written.
TEST_F(TraceTest, TotalsCountEveryRunHoweverItCame) {
    constexpr std::uint64_t kEvents = 70'000;
    std::vector<std::uint64_t> runs(kPaths.size());
    std::vector<std::uint64_t> failures(kPaths.size());
    for (std::uint64_t k = 0; k < kEvents; k += 3) {
        ++runs[k / 3 % kPaths.size()];
        failures[k / 3 % kPaths.size()] += k % 7 == 0 ? 1u : 0u;
    }
    for (const std::string& file : {std::string(), file_}) {
        SCOPED_TRACE(file);
        RunTrace trace(file);
        feed(trace, kEvents, Tracer::stamp());
        trace.finish();
        const std::uint64_t now = Tracer::stamp();
        trace.on_block_run(3, kPaths[3], Dispatcher::cause_input, now, now + 5, true);
        const auto totals = trace.block_totals();
        ASSERT_EQ(totals.size(), kPaths.size());
        for (std::size_t id = 0; id < kPaths.size(); ++id) {
            const bool late = id == 3;
            EXPECT_EQ(totals[id].path, kPaths[id]);
            EXPECT_EQ(totals[id].runs, runs[id] + (late ? 1u : 0u)) << id;
            EXPECT_EQ(totals[id].failures, failures[id] + (late ? 1u : 0u)) << id;
        }
        EXPECT_EQ(trace.bus_dispatches(), (kEvents + 1) / 3);
        EXPECT_EQ(trace.timers(), kEvents / 3);
        if (!file.empty()) {
            EXPECT_EQ(trace.events_written(), kEvents);
        }
    }
}

// A block's name is the pipeline file's to choose: one longer than the text buffer is
// written whole, around events with short names.
TEST_F(TraceTest, ANameLongerThanTheTextBufferIsWrittenWhole) {
    const std::string name(600'000, 'n');
    {
        RunTrace trace(file_);
        const std::uint64_t now = Tracer::stamp();
        trace.block_run(0, "short", Dispatcher::cause_input, now, now + 10, false);
        trace.block_run(1, name, Dispatcher::cause_input, now + 20, now + 30, false);
        trace.block_run(0, "short", Dispatcher::cause_input, now + 40, now + 50, false);
        trace.finish();
    }
    const auto events = nlohmann::json::parse(text()).at("traceEvents");
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.at(0).at("name"), "short");
    EXPECT_EQ(events.at(1).at("name"), name);
    EXPECT_EQ(events.at(2).at("name"), "short");
}

// The events kept are the latest whose text, each with its ",\n", fits the limit: one more
// would not fit. The drop is noted in "otherData" and as an instant event where the kept
// events begin.
TEST_F(TraceTest, ALimitKeepsTheLastEventsThatFit) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t events;
    };
    const std::vector<Case> cases = {
        {2'000, 5'000},         // less than one chunk
        {300'000, 200'000},     // many small chunks, the ring turned many times
        {12'000'000, 400'000},  // full chunks in a ring of several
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
        const std::string written = text();
        const auto json = nlohmann::json::parse(written);
        const auto& events = json.at("traceEvents");
        expect_sequence(written, events, dropped);

        // The text of the kept events: from the array's first line to the note or the
        // metadata.
        const auto from = written.find("[\n") + 2;
        const auto note = written.find("{\"name\":\"earlier events dropped\"");
        const auto to =
            note != std::string::npos ? note : written.find("{\"name\":\"process_name\"");
        const std::uint64_t bytes = to - from;
        EXPECT_LE(bytes, c.limit);
        if (dropped == 0) {
            EXPECT_FALSE(json.contains("otherData"));
            EXPECT_EQ(note, std::string::npos);
            continue;
        }
        // The longest event of feed() is well under 200 bytes.
        EXPECT_GT(bytes + 200, c.limit);
        EXPECT_EQ(json.at("otherData").at("dropped_events"), dropped);
        EXPECT_EQ(json.at("otherData").at("limit_bytes"), c.limit);
        ASSERT_NE(note, std::string::npos);
        const nlohmann::json* marker = nullptr;
        for (const auto& e : events) {
            if (e.at("ph") == "i") {
                marker = &e;
            }
        }
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker->at("args").at("dropped"), dropped);
        EXPECT_EQ(marker->at("ts"), events.at(0).at("ts"));
    }
}

}  // namespace
