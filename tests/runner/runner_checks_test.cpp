// The built vistrel-run's checks at their edges: values of the wrong JSON type, the ends of
// a range, options that do not go together, quoting, the DOT text of --graph, the warning
// for a block that can never run, a paced run whose records cannot be written, and a record
// due at a frame with two frame sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

TEST_F(RunnerTest, ValuesAreCheckedForTypeAndRangeAtTheirEdges) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> args;
        int status;
        std::string fragment;  // of the one line a refusal gives
    };
    const std::vector<Case> cases = {
        // An array or a number is not an object.
        {"section as an array",
         pipeline(kClock, R"("api_client": [])"),
         {},
         2,
         "vistrel-run: section \"api_client\": must be an object"},
        {"section as a number",
         pipeline(kClock, R"("datacache": 5)"),
         {},
         2,
         "vistrel-run: section \"datacache\": must be an object"},
        {"optics section as an array",
         pipeline(kClock, R"("optics": [1])"),
         {},
         2,
         "vistrel-run: section \"optics\": must be an object"},
        {"block config as an array",
         pipeline(R"({"name": "clock", "type": "FrameSource", "config": []})"),
         {},
         2,
         "block \"clock\" config must be an object, not array"},
        {"block config as a number",
         pipeline(R"({"name": "clock", "type": "FrameSource", "config": 7})"),
         {},
         2,
         "block \"clock\" config must be an object, not number"},
        {"block as an array", pipeline("[1]"), {}, 2, "blocks[0] must be an object, not array"},
        // The lowest value of a range is taken, one below it refused; the highest too.
        {"log_level -1",
         pipeline(kClock, R"("log_level": -1)"),
         {},
         2,
         "\"log_level\" must be between 0 and 4"},
        {"log_level 0", pipeline(kClock, R"("log_level": 0)"), {}, 0, ""},
        {"log_level 4", pipeline(kClock, R"("log_level": 4)"), {}, 0, ""},
        {"log_level 5",
         pipeline(kClock, R"("log_level": 5)"),
         {},
         2,
         "\"log_level\" must be between 0 and 4"},
        {"bus_timeout_ms 0",
         pipeline(kClock, R"("bus_timeout_ms": 0)"),
         {},
         2,
         "\"bus_timeout_ms\" must be between 1 and 2147483647"},
        {"bus_timeout_ms -1",
         pipeline(kClock, R"("bus_timeout_ms": -1)"),
         {},
         2,
         "\"bus_timeout_ms\" must be between 1 and 2147483647"},
        {"bus_timeout_ms 1", pipeline(kClock, R"("bus_timeout_ms": 1)"), {}, 0, ""},
        {"--log-level -1",
         pipeline(kClock),
         {"--log-level", "-1"},
         2,
         "--log-level needs an integer from 0 to 4"},
        {"--log-level 0", pipeline(kClock), {"--log-level", "0"}, 0, ""},
        // Numbers are not booleans.
        {"record_debug 1",
         pipeline(kClock, R"("record_debug": 1)"),
         {},
         2,
         "\"record_debug\" must be true or false"},
        {"a section's flag 1",
         pipeline(kClock, R"("optics": {"service": 1})"),
         {},
         2,
         "section \"optics\": \"service\": must be true or false"},
        {"a section's flag 0",
         pipeline(kClock, R"("optics": {"on_bus": 0})"),
         {},
         2,
         "section \"optics\": \"on_bus\": must be true or false"},
        {"a boolean record from a number",
         pipeline(R"({"name": "v", "type": "ValueSource",
                      "config": {"datatype": "/prefix/well-known.b/bool", "value": 1}})"),
         {},
         2,
         "\"value\": value: expected a boolean, got 1"},
        // --check runs no frame: nothing for --stats or --trace to show.
        {"--check --stats",
         pipeline(kClock),
         {"--check", "--stats"},
         2,
         "vistrel-run: --check runs no frame, so --trace, --stats and --report have nothing to "
         "show"},
        {"--check --trace",
         pipeline(kClock),
         {"--check", "--trace", "-"},
         2,
         "vistrel-run: --check runs no frame, so --trace, --stats and --report have nothing to "
         "show"},
        // What the input said comes back quoted, its backslashes escaped as its quotes are.
        {"backslash in a quoted name",
         pipeline(R"({"name": "c", "type": "Fov\\Read\"er"})"),
         {},
         2,
         "blocks[0] \"c\": unknown block type \"Fov\\\\Read\\\"er\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back(write("edge.json", c.text));
        const Result result = run_runner(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 2) {
            EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(json_lines(result.out).size(), 0u) << result.out;
        }
    }
}

// .gv is DOT text as .dot is, written by the runner itself; names are DOT ids with their
// quotes and backslashes escaped.
TEST_F(RunnerTest, GraphToAGvFileIsDotText) {
    const std::string file =
        write("named.json",
              pipeline(R"({"name": "a\\b\"c", "type": "FrameSource", "config": {"frames": 1}})"));
    for (const char* name : {"graph.gv", "graph.dot"}) {
        SCOPED_TRACE(name);
        const std::string out = (dir_ / name).string();
        const Result result = run_runner({"--graph", out, file});
        ASSERT_EQ(result.status, 0) << result.err;
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.rfind("digraph pipeline {\n", 0), 0u) << text;
        EXPECT_NE(text.find("\n  \"a\\\\b\\\"c\" [label="), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    }
}

// Two frame sources each count their own frames: a record due at a frame is written once,
// at whichever source reaches that frame first (frame 2 only the second one reaches).
TEST_F(RunnerTest, TwoFrameSourcesWriteARecordDueAtAFrameOnce) {
    const std::string file = write(
        "two_sources.json",
        pipeline(kClock + R"(, {"name": "clock2", "type": "FrameSource", "config": {"frames": 3}})",
                 R"("datacache": {"caches": [{"name": "c", "signature": "i"}],
                    "records": [{"cache": "c", "frame": 1, "value": 7},
                                {"cache": "c", "frame": 2, "value": 8}],
                    "read_back": [{"name": "c", "signature": "i"}]})"));
    const Result result = run_runner({file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<json> values;
    for (const json& line : json_lines(result.out)) {
        if (line.value("section", "") == "datacache") {
            for (const json& record : line.at("records")) {
                values.push_back(record.at("value"));
            }
        }
    }
    EXPECT_EQ(values, (std::vector<json>{7, 8})) << result.out;
}

// A block is warned of as never running only when no triggering input of its is connected
// and nothing else (an event or fd port) runs it.
TEST_F(RunnerTest, NeverRunsIsJudgedOverEveryWayABlockRuns) {
    const std::string exposure =
        std::string(R"("plugins": [")" VISTREL_PLUGIN_PATH R"("])") + R"(, "blocks": [)" +
        R"({"name": "clock", "type": "FrameSource", "config": {"frames": 2}},
            {"name": "w", "type": "ExposureWriter"}],
            "datacache": {"caches": [{"name": "sensor_data", "signature": "iiii"}]})";
    struct Case {
        const char* what;
        std::string text;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"one of two triggers connected, the first",
         "{" + exposure + R"(, "connections": [["clock.exposure_out", "w.exposure_in"]]})", ""},
        {"one of two triggers connected, the last",
         "{" + exposure + R"(, "connections": [["clock.frame_out", "w.timestamp_in"]]})", ""},
        {"neither trigger connected", "{" + exposure + "}",
         "[2] vistrel-run: block \"w\": inputs \"exposure_in\", \"timestamp_in\" are not "
         "connected, so the block never runs\n"},
        {"trigger not connected but an event port",
         R"({"plugins": [")" TOY_PLUGIN R"("], "blocks": [)" + kClock +
             R"(, {"name": "p", "type": "PassThrough"}]})",
         ""},
        {"trigger not connected and nothing else",
         R"({"plugins": [")" TOY_PLUGIN R"("], "blocks": [)" + kClock +
             R"(, {"name": "f", "type": "FloatSink"}]})",
         "[2] vistrel-run: block \"f\": input \"value_in\" is not connected, so the block never "
         "runs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = run_runner({write("runs.json", c.text)});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.warning);
    }
}

// A paced run waits between frames: records that cannot be written end it before it waits,
// as they end an unpaced one, not at its next frame (here, some sixteen minutes away).
TEST_F(RunnerTest, RecordsThatCannotBeWrittenEndAPacedRun) {
    const std::string paced = write(
        "paced.json",
        pipeline(
            R"({"name": "clock", "type": "FrameSource", "config": {"frames": 1000000, "rate": 0.001}})",
            R"("record": ["clock.frame_out"])"));
    const Result result = vistrel_test::run_process(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", VISTREL_RUN, paced});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vistrel-run: records could not be written: No space left on device\n");
}

}  // namespace
