// The runner on examples/auto_rotation.json: the positioning section serves the value on
// the runner's private bus and AutoRotationMonitor follows it, ignoring the forged change.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_process.h"

namespace {

using nlohmann::json;

using RunResult = vistrel_test::ProcessResult;

// Runs the VISTREL_RUN program as a child process on pipeline files and judges it by exit status,
// output and error text. A run that succeeds exits with 0 and prints one JSON object per line,
// which the tests sort by their "port", "block" and "section" keys. Pipelines come from the source
// tree or are built in the test and saved by write(), whose returned path goes to run(). The fault
// test instead expects status 2 and a message that names the bad input.
class RunnerTest : public ::testing::Test {
  protected:
    RunResult run(const std::string& pipeline) {
        return vistrel_test::run_process({VISTREL_RUN, pipeline});
    }

    std::string write(const std::string& name, const json& pipeline) {
        const auto file = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child process can open it.
        std::ofstream(file) << pipeline.dump(2);
        return file.string();
    }

    // Each test gets its own fixture and so its own directory; within one test, writing the same
    // name again replaces the file.
    vistrel_test::TempDir dir_{"autorot-run"};
};

TEST_F(RunnerTest, ExampleFollowsTheServiceAndIgnoresTheForgery) {
    const RunResult r = run(VISTREL_SOURCE_DIR "/examples/auto_rotation.json");
    ASSERT_EQ(r.status, 0) << r.err;

    // Compared as a whole at the end, so an extra, missing or reordered publication fails as much
    // as a wrong value.
    std::vector<int> published;
    bool facts = false;
    bool section = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // parse() throws on a line that is not JSON, so stray text on standard output fails the
        // test.
        const json j = json::parse(line);
        if (j.value("port", "") == "auto_rotation_out") {
            published.push_back(j.at("value").get<int>());
        } else if (j.value("block", "") == "rotation" && j.contains("facts")) {
            facts = true;
            EXPECT_EQ(j.at("facts"), json({{"AutoRotation", 0}}));
        } else if (j.value("section", "") == "positioning") {
            section = true;
            // The keys of "values" are channel numbers as strings: channel 0 ends at 180, the last
            // value published.
            EXPECT_EQ(j.at("values"), json({{"0", 180}}));
        }
    }
    EXPECT_TRUE(facts) << r.out;
    EXPECT_TRUE(section) << r.out;
    // The value set at construction, then what process() publishes after each change.
    EXPECT_EQ(published, (std::vector<int>{0, 90, 180})) << r.out;
}

// A restarted service is a new connection taking the name: the monitor follows the new
// owner and takes its changes; error replies meanwhile change nothing it publishes.
TEST_F(RunnerTest, ServiceRestartIsFollowed) {
    // The change to 90 at frame 3 falls after the restart at frame 2 and between the switch to
    // error replies at frame 1 and the return to values at frame 4. Moving the frames changes what
    // the test covers.
    const json file = json::parse(R"({
        "bus": "private",
        "positioning": {
            "changes": [{"frame": 3, "value": 90}],
            "events": [{"frame": 1, "reply": {"error": "org.freedesktop.DBus.Error.Failed"}},
                       {"frame": 2, "restart": true},
                       {"frame": 4, "reply": "value"}]
        },
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 6, "rate": 50}},
            {"name": "rotation", "type": "AutoRotationMonitor", "config": {"channel": 0}}
        ],
        "record": ["rotation.auto_rotation_out"]
    })");
    const RunResult r = run(write("restart.json", file));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> published;
    // Stays null until a positioning line is seen; value() throws on a null, so a run without that
    // line fails too.
    json section;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (j.value("port", "") == "auto_rotation_out") {
            published.push_back(j.at("value").get<int>());
        } else if (j.value("section", "") == "positioning") {
            section = j;
        }
    }
    // Two entries for six frames: neither the restart nor the error replies add a publication.
    EXPECT_EQ(published, (std::vector<int>{0, 90})) << r.out;
    EXPECT_EQ(section.value("values", json()), json({{"0", 90}})) << r.out;
}

TEST_F(RunnerTest, SectionInputFaultsStopTheRun) {
    const json blocks = json::array(
        {json{{"name", "clock"}, {"type", "FrameSource"}, {"config", {{"frames", 1}}}}});
    struct Case {
        const char* name;
        // Brace depth decides the JSON shape: {{"frame", 0}} is an object, and one more pair of
        // braces makes it an array holding that object, as "events" and "changes" need.
        json file;
        const char* message;
    } cases[] = {
        {"no bus", {{"positioning", json::object()}, {"blocks", blocks}}, "needs a bus"},
        {"misspelt key",
         {{"bus", "private"}, {"positioning", {{"chanels", {0}}}}, {"blocks", blocks}},
         "unknown key \"chanels\""},
        {"unserved channel",
         {{"bus", "private"},
          {"positioning", {{"changes", {{{"frame", 0}, {"value", 1}, {"channel", 4}}}}}},
          {"blocks", blocks}},
         "channel 4 is not served"},
        {"value too large",
         {{"bus", "private"}, {"positioning", {{"value", 4294967296LL}}}, {"blocks", blocks}},
         "\"value\": must be a 32-bit integer"},
        // Read as a 64-bit signed number this one would be -1.
        {"value beyond 64 bits signed",
         {{"bus", "private"},
          {"positioning", {{"value", 18446744073709551615ULL}}},
          {"blocks", blocks}},
         "\"value\": must be a 32-bit integer"},
        {"channel beyond 64 bits signed",
         {{"bus", "private"},
          {"positioning", {{"channels", {18446744073709551615ULL}}}},
          {"blocks", blocks}},
         "\"channels\"[0]: must be a 32-bit integer"},
        {"event without an action",
         {{"bus", "private"}, {"positioning", {{"events", {{{"frame", 0}}}}}}, {"blocks", blocks}},
         "\"events\"[0]: needs \"reply\" or \"restart\": true"},
        {"event with a bad reply",
         {{"bus", "private"},
          {"positioning", {{"events", {{{"frame", 0}, {"reply", "loud"}}}}}},
          {"blocks", blocks}},
         "\"events\"[0].\"reply\": must be"},
    };
    for (const auto& c : cases) {
        // Each case overwrites p.json, which works because run() returns the finished result
        // before the next write.
        const RunResult r = run(write("p.json", c.file));
        // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the case
        // name tells which one failed.
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
}

}  // namespace
