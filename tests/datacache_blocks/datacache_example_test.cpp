// The runner on examples/datacache.json: the datacache section feeds the six blocks from
// simulated caches and reads back what the two writers stored. Also what the section
// refuses in a pipeline file.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_process.h"

namespace {

using nlohmann::json;

// Runs the pipeline runner as a child process and judges it from outside, by exit status, JSON
// lines on standard output, and text on standard error. A test passes the runner a pipeline file,
// either the shipped example or one written to a temporary directory, and gets the three results
// back together. Small helpers then pick out the values one output published, by frame, or the
// records read back from one cache. The tests expect status 0 for a full run, 1 when a block
// throws while running, and 2 when the pipeline is refused.
struct RunResult {
    int status = -1;
    std::vector<json> lines;
    std::string err;
};

class DatacacheExampleTest : public ::testing::Test {
  protected:
    RunResult run(const std::string& pipeline) {
        const auto r = vistrel_test::run_process({VISTREL_RUN, pipeline});
        return {r.status, vistrel_test::json_lines(r.out), r.err};
    }

    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the runner can open the file. A second call in the same test overwrites the first pipeline.
    std::string write_file(const json& pipeline) {
        const auto path = dir_ / "pipeline.json";
        std::ofstream(path) << pipeline.dump();
        return path.string();
    }

    vistrel_test::TempDir dir_{"dcblocks-run"};
};

// Published values of one output, by frame index.
std::map<int, json> published(const RunResult& r, const std::string& block,
                              const std::string& port) {
    std::map<int, json> values;
    for (const auto& line : r.lines) {
        // The empty defaults let lines without these keys, such as the read-back lines, pass by
        // instead of throwing.
        if (line.value("block", "") == block && line.value("port", "") == port) {
            // A later line for the same frame replaces the earlier one, so an output that
            // published twice in a frame still counts once.
            values[line["frame"].get<int>()] = line["value"];
        }
    }
    return values;
}

// Returns the first matching line. Without one the result is a JSON null, for which contains() is
// false, so the callers' ASSERT_TRUE fails cleanly before anything is indexed.
json read_back(const RunResult& r, const std::string& cache) {
    for (const auto& line : r.lines) {
        if (line.value("section", "") == "datacache" && line.value("cache", "") == cache) {
            return line;
        }
    }
    return nullptr;
}

// The map is ordered by key, so the frames come out ascending whatever the order of the lines.
std::vector<int> frames_of(const std::map<int, json>& values) {
    std::vector<int> frames;
    for (const auto& [frame, value] : values) {
        frames.push_back(frame);
    }
    return frames;
}

TEST_F(DatacacheExampleTest, RunsTheSixBlocksEndToEnd) {
    const RunResult r = run(std::string(VISTREL_SOURCE_DIR) + "/examples/datacache.json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto frames = published(r, "clock", "frame_out");
    // Fatal on purpose: the stored times are compared with frames.at(0) to frames.at(7) further
    // down.
    ASSERT_EQ(frames.size(), 8u);

    const auto fov = published(r, "fov", "fov_out");
    // A frame that is absent from the list published nothing, so these lists check the silent
    // frames as well as the active ones.
    EXPECT_EQ(frames_of(fov), (std::vector<int>{0, 3, 5}));
    // 40.0 and 22.5 are exact in binary floating point and can be compared as JSON; the computed
    // speeds below need a tolerance.
    EXPECT_EQ(fov.at(3), json::parse("[40.0, 22.5]"));

    EXPECT_EQ(frames_of(published(r, "pt_position", "pt_position_out")),
              (std::vector<int>{0, 2, 3, 4, 5, 6}));

    const auto moving = published(r, "pt_move", "pt_move_out");
    EXPECT_EQ(frames_of(moving), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_EQ(moving.at(5), true);
    // The move flag is published with value false at frame 6, when the ratio is exactly zero too:
    // the stop is reported, not left out.
    EXPECT_EQ(moving.at(6), false);
    const auto speed = published(r, "pt_move", "pt_target_speed_out");
    EXPECT_EQ(frames_of(speed), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_NEAR(speed.at(2)[0].get<double>(), 15.0, 1e-4);
    EXPECT_NEAR(speed.at(2)[1].get<double>(), -6.0, 1e-4);
    const auto ratio = published(r, "pt_move", "pt_target_speed_ratio_out");
    EXPECT_NEAR(ratio.at(5)[0].get<double>(), 1.0, 1e-6);  // 30 degrees over a 30-degree view
    EXPECT_EQ(ratio.at(6), json::parse("[0.0, 0.0]"));

    const auto motion = published(r, "motion", "motion_stat_out");
    ASSERT_EQ(frames_of(motion), (std::vector<int>{1, 5}));
    ASSERT_EQ(motion.at(1).size(), 3u);
    EXPECT_EQ(motion.at(1)[0][0], frames.at(1));  // written at frame 1's time
    EXPECT_EQ(motion.at(1)[2][1], -1);
    EXPECT_EQ(motion.at(1)[2][2], 0);
    // 32767 is the largest signed 16-bit value, so this row covers the upper end of that range,
    // next to a negative value in the same row.
    EXPECT_EQ(motion.at(1)[2][3], 32767);
    EXPECT_EQ(motion.at(5).size(), 2u);

    const json sensor = read_back(r, "sensor_data");
    ASSERT_TRUE(sensor.contains("records")) << sensor;
    const auto& stored = sensor["records"];
    ASSERT_EQ(stored.size(), 8u);
    // A value is gain in thousandths of a decibel, two reserved fields of -1, and exposure in
    // microseconds. For a gain of 2, 20 * log10(2) is 6.0206 dB, stored as 6020.
    const char* expected[] = {"[0,-1,-1,9999]", "[6020,-1,-1,15625]", "[12041,-1,-1,33333]",
                              "[-6020,-1,-1,19999]"};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i]["time"], frames.at(static_cast<int>(i))) << i;
        // Frames 3 to 7 share the last expectation: for i = 6, min(6, 3) picks entry 3. The
        // template argument is spelled out because std::size_t and int would not deduce to one
        // type.
        EXPECT_EQ(stored[i]["value"], json::parse(expected[std::min<std::size_t>(i, 3)])) << i;
    }

    const json mae = read_back(r, "mae_data");
    ASSERT_TRUE(mae.contains("records")) << mae;
    ASSERT_EQ(mae["records"].size(), 4u);
    const bool statuses[] = {true, true, false, true};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mae["records"][i]["value"], statuses[i]) << i;
        // These records carry time zero, unlike the exposure records above, which are stored under
        // their frame's time.
        EXPECT_EQ(mae["records"][i]["time"], json::parse("[0, 0]")) << i;
    }
}

// A bad section must stop the runner with status 2 and an error that names both the section and
// the particular fault in it.
TEST_F(DatacacheExampleTest, RefusesWhatItCannotDo) {
    struct Case {
        const char* section;
        const char* message;
    };
    // The name case sits on the limit: the first name has 19 characters and is allowed, the second
    // has 20 and is not. In the size case, "ff" needs two 4-byte floats, 8 bytes, against a
    // record_size of 4.
    const Case cases[] = {
        {R"({"cache": []})", "unknown key \"cache\""},
        {R"({"caches": [{"name": "optics", "signature": "fs"}]})", "cannot hold s, v or a members"},
        {R"({"caches": [{"name": "optics"}]})", "needs \"signature\" or \"record_size\""},
        {R"({"caches": [{"name": "a_name_of_twenty_ch", "signature": "f"},
                        {"name": "a_name_of_twenty_chr", "signature": "f"}]})",
         "a cache name has 1 to 19 characters"},
        {R"({"records": [{"cache": "optics", "value": [1.0, 2.0]}]})", "is not in \"caches\""},
        {R"({"caches": [{"name": "optics", "signature": "ff"}],
             "records": [{"cache": "optics", "value": ["wide", 2.0]}]})",
         "\"records\"[0].\"value\""},
        {R"({"caches": [{"name": "optics", "signature": "ff", "record_size": 4}]})",
         "smaller than the signature's 8"},
        {R"({"faults": [{"frame": 1, "request": "reed", "errno": "EIO"}]})", "must be one of open"},
        {R"({"read_back": [{"name": "sensor_data"}]})", "needs \"signature\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // The rest of the pipeline is a minimal one-frame clock, so the section put in below is
        // the only thing to refuse.
        json pipeline = json::parse(R"({
            "plugins": [],
            "blocks": [{"name": "clock", "type": "FrameSource", "config": {"frames": 1}}]
        })");
        pipeline["datacache"] = json::parse(c.section);
        const RunResult r = run(write_file(pipeline));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("section \"datacache\""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The single record is published at frame 0, the armed read failure makes frame 1 throw, and frame
// 2 publishes nothing.
TEST_F(DatacacheExampleTest, InjectsFaultsBeforeAFrame) {
    const json pipeline = json::parse(R"({
        "datacache": {
            "caches": [{"name": "optics", "signature": "ffiii"}],
            "records": [{"cache": "optics", "value": [50.0, 28.0, 0, 0, 0]}],
            "faults": [{"frame": 1, "request": "read", "errno": "EIO"}]
        },
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 3}},
            {"name": "fov", "type": "FovReader"}
        ],
        "connections": [["clock.frame_out", "fov.timestamp_in"]],
        "record": ["fov.fov_out"]
    })");
    const RunResult r = run(write_file(pipeline));
    EXPECT_EQ(r.status, 1);  // the block threw from process() once
    EXPECT_NE(r.err.find("Failed to read chunk from datacache: Input/output error"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(frames_of(published(r, "fov", "fov_out")), (std::vector<int>{0}));
}

// Faults without a frame are armed before the blocks are built, so the requests a block's
// constructor makes fail: it is refused with its own message.
TEST_F(DatacacheExampleTest, InjectsConstructionFaultsBeforeTheBlocks) {
    struct Case {
        const char* request;
        const char* block;
        const char* message;
    };
    const Case cases[] = {
        {"open", "FovReader", "Couldn't open datacache device '/dev/datacache0'"},
        {"register", "FovReader", "Couldn't register datacache with name 'optics'"},
        {"get_details", "FovReader", "Failed to get details from datacache: Input/output error"},
        {"create", "ExposureWriter", "Couldn't create datacache with name 'sensor_data'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        json pipeline = json::parse(R"({
            "datacache": {"caches": [{"name": "optics", "signature": "ffiii"}]},
            "blocks": [{"name": "clock", "type": "FrameSource", "config": {"frames": 1}}]
        })");
        // The explicit json::array makes the outer braces a list with one fault object in it.
        // Leaving out "frame" is what arms the fault before construction.
        pipeline["datacache"]["faults"] = json::array({{{"request", c.request}, {"errno", "EIO"}}});
        pipeline["blocks"].push_back({{"name", "under_test"}, {"type", c.block}});
        const RunResult r = run(write_file(pipeline));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("block \"under_test\" (") + c.block + "): " + c.message),
                  std::string::npos)
            << r.err;
        // One newline means the refusal is a single line. The get_details message already ends in
        // a newline of its own, which must not add a second.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

}  // namespace
