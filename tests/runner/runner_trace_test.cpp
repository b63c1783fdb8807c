// The built vistrel-run's --trace and --stats: the events of a run against the runs
// counted, and --trace-limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

// --trace and --stats see the same runs: the trace's block events per block are the runs
// its stats line gives.
TEST_F(RunnerTest, TraceEventsMatchTheRunsCountedByStats) {
    // Unpaced, so that the trace holds more events than its buffer; and on a bus.
    const std::string unpaced = write("unpaced.json", R"({"plugins": [], "blocks": [
        {"name": "clock", "type": "FrameSource", "config": {"frames": 2500}},
        {"name": "v", "type": "ValueSource",
         "config": {"datatype": "/prefix/well-known.i/int", "value": 1}}],
        "connections": [["clock.frame_out", "v.trigger_in"]], "record": ["v.value_out"]})");
    // A block left out of trigger still has its runs counted, but the cause of them is not
    // checked. bus says whether the trace must hold bus events at all, not how many.
    struct Case {
        std::string file;
        std::map<std::string, std::string> trigger;  // a block and the trigger of its runs
        bool bus;
        std::string dropped;  // the stats line on signals dropped by the sender check
    };
    const std::vector<Case> cases = {
        {unpaced, {{"v", "input"}, {"record", "input"}}, false, "0"},
        // Its forged change is the one signal dropped.
        {VISTREL_SOURCE_DIR "/examples/auto_rotation.json",
         {{"rotation", "event port"}},
         true,
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Both cases write to the same path, so the file has to be read before the next run
        // replaces it. --stats and --trace go into one command because the counts of two separate
        // runs need not agree.
        const std::string trace_file = (dir_ / "trace.json").string();
        const Result result = run_runner({"--stats", "--trace", trace_file, c.file});
        ASSERT_EQ(result.status, 0) << result.err;

        std::ifstream in(trace_file);
        json trace;
        // The file must be one complete JSON document; a tail left unwritten at exit would stop
        // the test here.
        ASSERT_NO_THROW(trace = json::parse(in));
        std::map<std::string, std::uint64_t> traced;
        std::size_t bus = 0;
        for (const json& event : trace.at("traceEvents")) {
            // In the trace event format "M" marks metadata, which stands for no run and has no
            // duration. What remains must be "X", a complete event with its start in ts and its
            // length in dur.
            if (event.at("ph") == "M") {
                continue;
            }
            EXPECT_EQ(event.at("ph"), "X");
            EXPECT_TRUE(event.at("ts").is_number() && event.at("dur").is_number()) << event;
            if (event.at("cat") == "block") {
                ++traced[event.at("name").get<std::string>()];
                const auto expected = c.trigger.find(event.at("name").get<std::string>());
                if (expected != c.trigger.end()) {
                    EXPECT_EQ(event.at("args").at("trigger"), expected->second) << event;
                }
            } else if (event.at("cat") == "bus") {
                ++bus;
            }
        }
        // Checked in both directions: a pipeline without a bus must show no bus events, and one
        // with a bus must show some.
        EXPECT_EQ(bus != 0, c.bus);

        std::map<std::string, std::uint64_t> counted;
        std::istringstream lines(result.err);
        std::string line;
        const std::string head = "vistrel-run: stats: block \"";
        std::size_t loop_lines = 0;
        while (std::getline(lines, line)) {
            if (line.rfind(head, 0) == 0) {
                const auto quote = line.find('"', head.size());
                // The name lies between the end of head and the closing quote. The count starts 3
                // characters after that quote's position, past the quote, the colon and the space,
                // and stoull stops at the first character that is no digit: "v": 2500 gives 2500
                // for v.
                counted[line.substr(head.size(), quote - head.size())] =
                    std::stoull(line.substr(quote + 3));
                EXPECT_NE(line.find(" exceptions, "), std::string::npos) << line;
                EXPECT_NE(line.find("% of the loop"), std::string::npos) << line;
            } else if (line.rfind("vistrel-run: stats: the loop ran ", 0) == 0) {
                ++loop_lines;
            }
        }
        EXPECT_EQ(loop_lines, 1u) << result.err;
        EXPECT_NE(result.err.find("vistrel-run: stats: signals dropped (sender not the owner of "
                                  "the service's name): " +
                                  c.dropped + "\n"),
                  std::string::npos)
            << result.err;
        // Comparing whole maps also catches a block that appears on one side only. This has to
        // come before the next line, whose operator[] would add a zero entry for a missing clock.
        // That next check rules out two empty maps passing as equal.
        EXPECT_EQ(traced, counted) << result.err;
        EXPECT_GT(counted["clock"], 0u);
    }
}

// --trace-limit keeps the latest events that fit in so many MiB; the run says how many went,
// on standard error and in the file. Kept and dropped events are all that --stats counted.
TEST_F(RunnerTest, TraceLimitKeepsTheLastEventsAndSaysSo) {
    // Long enough to overflow the smallest limit: 20000 frames through three blocks are about
    // 60000 runs, and 1 MiB would leave some 17 bytes for each event.
    const std::string file = write("long.json", R"({"plugins": [], "blocks": [
        {"name": "clock", "type": "FrameSource", "config": {"frames": 20000}},
        {"name": "v", "type": "ValueSource",
         "config": {"datatype": "/prefix/well-known.i/int", "value": 1}}],
        "connections": [["clock.frame_out", "v.trigger_in"]], "record": ["v.value_out"]})");
    const std::string trace_file = (dir_ / "trace.json").string();
    // limit is put in front of the other arguments and may be empty, which tests the default. The
    // cases also cover both spellings, with the value as a separate argument and after an equals
    // sign.
    struct Case {
        std::vector<std::string> limit;
        bool drops;
    };
    const std::vector<Case> cases = {
        {{"--trace-limit", "1"}, true},
        {{"--trace-limit=0"}, false},  // no limit
        {{}, false},                   // 256 MiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.empty() ? "default" : c.limit[0]);
        std::vector<std::string> args = c.limit;
        args.insert(args.end(), {"--stats", "--trace", trace_file, file});
        const Result result = run_runner(args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::ifstream in(trace_file);
        const json trace = json::parse(in);

        // The sum of everything the trace records as an "X" event: the runs of each block, and
        // from the loop's line its bus dispatches and timers.
        std::uint64_t counted = 0;
        std::istringstream lines(result.err);
        std::string line;
        std::string dropped_line;
        while (std::getline(lines, line)) {
            if (line.rfind("vistrel-run: stats: block \"", 0) == 0) {
                counted += std::stoull(line.substr(line.find("\": ") + 3));
            } else if (line.rfind("vistrel-run: stats: the loop ran ", 0) == 0) {
                // Here the number stands before its label. Each find gives the space after the
                // number, and rfind from one place earlier gives the space in front of it, so the
                // digits start one further on.
                const auto bus = line.find(" bus dispatches");
                const auto timers = line.find(" timers ");
                counted += std::stoull(line.substr(line.rfind(' ', bus - 1) + 1));
                counted += std::stoull(line.substr(line.rfind(' ', timers - 1) + 1));
            } else if (line.rfind("vistrel-run: stats: signals dropped ", 0) != 0) {
                // Any line that is not a known stats line lands here, so in the cases without
                // drops an unexpected message on standard error fails the test too.
                dropped_line = line;
            }
        }
        std::uint64_t kept = 0;
        // Only "X" events are counted; metadata and the marker for dropped events stand for no run
        // and would upset the sum.
        for (const json& event : trace.at("traceEvents")) {
            if (event.at("ph") == "X") {
                ++kept;
            }
        }
        if (!c.drops) {
            EXPECT_EQ(dropped_line, "");
            EXPECT_FALSE(trace.contains("otherData"));
            EXPECT_EQ(kept, counted);
            continue;
        }
        // The limit applies to the events, so the file may be up to 1024 bytes larger than 1 MiB:
        // 1049600 bytes at most.
        EXPECT_LE(std::filesystem::file_size(trace_file), (1u << 20) + 1024);
        const std::uint64_t dropped = trace.at("otherData").at("dropped_events");
        // No event may vanish uncounted: if 60000 were counted and 7000 kept, the file must report
        // 53000 dropped.
        EXPECT_EQ(kept + dropped, counted);
        EXPECT_EQ(dropped_line, "vistrel-run: --trace: " + std::to_string(dropped) +
                                    " earlier events were dropped; " + trace_file +
                                    " holds the last 1 MiB of events (--trace-limit sets it)");
        // The timeline says where it begins.
        std::size_t markers = 0;
        for (const json& event : trace.at("traceEvents")) {
            if (event.at("ph") == "i") {
                ++markers;
                EXPECT_EQ(event.at("name"), "earlier events dropped");
                EXPECT_EQ(event.at("args").at("dropped"), dropped);
                // The marker carries the time of the first entry in the array, so a viewer shows
                // it where the kept events start.
                EXPECT_EQ(event.at("ts"), trace.at("traceEvents").at(0).at("ts"));
            }
        }
        // The checks inside the loop pass when there is no marker at all, so the count is needed
        // to demand exactly one.
        EXPECT_EQ(markers, 1u);
    }
    // The -1 must be taken as the option's value and refused for its range, with status 2, though
    // it looks like an option itself.
    const Result bad = run_runner({"--trace-limit", "-1", "--trace", trace_file, file});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--trace-limit needs an integer from 0 to 1048576"), std::string::npos)
        << bad.err;
}

}  // namespace
