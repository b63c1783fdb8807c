// The runner's "optics" section: the optics simulator on the runner's private bus, its lens
// writing the focus cache every frame, timed signals and faults, and what it read back.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_process.h"

namespace {

using nlohmann::json;

// Each test writes a pipeline as JSON into a temporary directory, starts the real runner on it as
// a separate process, and judges the run by exit status, the JSON lines on standard output and the
// text on standard error. The fixture's pipeline() wraps an optics section in a small five-frame
// run and run() executes it; the hang-up test edits the demo file instead. The last test stands
// outside the fixture because its pipeline has no bus and no optics section.
class OpticsSectionTest : public ::testing::Test {
  protected:
    // The stream is a temporary, so the file is flushed and closed before the runner starts
    // reading it. Each call overwrites the same p.json, which is fine because run_process has
    // returned the previous result by then.
    vistrel_test::ProcessResult run(const json& pipeline) {
        const auto file = dir_ / "p.json";
        std::ofstream(file) << pipeline.dump(2);
        return vistrel_test::run_process({VISTREL_RUN, file.string()});
    }

    // Everything but the optics section is fixed, so a refusal can be put down to that section.
    // The clock gives frames 0 to 4, so an event must name one of these to fall within the run.
    // The read-back watches channel 1, and a lens has to use that channel for its writes to show
    // up there.
    static json pipeline(const json& optics) {
        return {{"plugins", json::array()},
                {"bus", "private"},
                {"bus_timeout_ms", 500},
                {"blocks",
                 {{{"name", "clock"},
                   {"type", "FrameSource"},
                   {"config", {{"frames", 5}, {"rate", 50}}}}}},
                {"optics", optics},
                {"datacache",
                 {{"read_back", {{{"name", "focus"}, {"channel", 1}, {"signature", "fu"}}}}}}};
    }

    vistrel_test::TempDir tmp_{"optics-run"};
    // Must stay below tmp_: members are initialised in declaration order, and this one reads tmp_.
    std::filesystem::path dir_ = tmp_.path();
};

TEST_F(OpticsSectionTest, LensEventsAndReadBack) {
    // The events fall on frames 1 to 4, leaving frame 0 to show the starting dioptre.
    const json optics = json::parse(R"({
        "facts": {"optics_name": "L9", "current_lens_id": 9},
        "lens": {"channel": 1, "dioptre": 0.5},
        "faults": [{"member": "com.velk.Zoom1.GetMagnification",
                    "error": "org.freedesktop.DBus.Error.Failed"}],
        "correction_data": ["L9"],
        "events": [
            {"frame": 1, "focus_move": {"dioptre": 2.0, "speed": 0}},
            {"frame": 1, "day_night_changed": "night"},
            {"frame": 2, "day_night_changed": "day", "forged": true},
            {"frame": 2, "properties_changed": {"interface": "com.velk.Optics2",
                "changed": [["ResetStatus", "ready"], ["CurrentLensId", {"uint32": 3}]]}},
            {"frame": 3, "malformed": "day_night_one_string"},
            {"frame": 3, "restart": true},
            {"frame": 4, "light_measure": 5.5},
            {"frame": 4, "focus_reset_done": true}
        ]})");
    const auto r = run(pipeline(optics));
    ASSERT_EQ(r.status, 0) << r.err;

    // The checks below sit inside branches, so output without these sections would pass silently;
    // the two flags rule that out.
    bool section = false;
    bool focus = false;
    for (const json& j : vistrel_test::json_lines(r.out)) {
        if (j.value("section", "") == "optics") {
            section = true;
            // One tick per frame, 5 in all: the restart at frame 3 neither resets the count nor
            // loses the moved dioptre.
            EXPECT_EQ(j.at("lens").at("ticks"), 5);
            EXPECT_EQ(j.at("lens").at("dioptre"), 2.0);
            // The pipeline's only block is the clock, so nothing calls the service and these stay
            // empty.
            EXPECT_EQ(j.at("environment_states"), json::array());
            EXPECT_EQ(j.at("dioptre_commands"), json::array());
            EXPECT_EQ(j.at("light_measure_sockets"), 0);
        } else if (j.value("section", "") == "datacache") {
            focus = true;
            const json& records = j.at("records");
            ASSERT_EQ(records.size(), 5u) << j.dump();
            // 0.5 and 2.0 are exact in binary floating point, so the float read back can be
            // compared for equality.
            EXPECT_EQ(records[0].at("value"), json({0.5, 0}));
            EXPECT_EQ(records[4].at("value"), json({2.0, 0}));
        }
    }
    EXPECT_TRUE(section) << r.out;
    EXPECT_TRUE(focus) << r.out;
}

// The demo's optics connection holds the three opticsd sockets; a hang-up event closes the
// peers' ends, and each fd port is dropped with its one log line while the run goes on.
TEST_F(OpticsSectionTest, HangUpClosesEverySocketHandedOut) {
    json demo = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    // With 12 frames counted from 0, a hang-up at frame 6 leaves five more in which the run has to
    // carry on.
    demo["optics"]["events"].push_back({{"frame", 6}, {"hang_up", true}});
    const auto file = dir_ / "hang_up.json";
    std::ofstream(file) << demo.dump();
    const auto r = vistrel_test::run_process({VISTREL_RUN, "--frames", "12", file.string()});
    // Either status will do here, but not 2, the one a refused file gives.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    for (const char* port : {"dioptre_socket", "light_measure_socket", "f_number_socket"}) {
        EXPECT_NE(r.err.find(std::string("fd port '") + port + "' hung up"), std::string::npos)
            << port << "\n"
            << r.err;
    }
}

TEST_F(OpticsSectionTest, BadKeysAreRefused) {
    // The last case is parsed from text because nlohmann's brace lists would turn a nested pair
    // such as ["A", {...}], whose first item is a string, into an object instead of an array.
    const struct {
        json optics;
        const char* message;
    } cases[] = {
        {{{"lens", {{"focal", 1}}}}, "\"lens\": unknown key \"focal\""},
        {{{"events", {{{"frame", 1}}}}}, "needs exactly one of"},
        {{{"events", {{{"frame", 1}, {"hang_up", false}}}}}, "\"hang_up\": must be true"},
        {{{"faults", {{{"error", "x"}}}}}, "needs \"member\""},
        {{{"events", {{{"frame", 1}, {"fault", {{"error", "x"}}}}}}},
         "\"events\"[0].\"fault\": needs \"member\""},
        {{{"events", {{{"frame", 1}, {"clear_faults", false}}}}}, "\"clear_faults\": must be true"},
        {json::parse(R"({"events": [{"frame": 0, "properties_changed": {"interface": "i",
                        "changed": [["A", {"float128": 1}]]}}]})"),
         "must be a string, bool, number"},
    };
    // Non-fatal checks let the remaining cases run after one fails, and the dumped section tells
    // which it was.
    for (const auto& c : cases) {
        const auto r = run(pipeline(c.optics));
        EXPECT_EQ(r.status, 2) << c.optics.dump();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// Without a bus the optics service and the positioning service count as absent: the probe's
// defaults, the value 0, and nothing logged per frame.
TEST(NoBus, BusBlocksRunAsWithAbsentServicesWithoutAFlood) {
    // The log limit of 20 lines is below the 30 frames, so even a single line per frame would
    // break it.
    const vistrel_test::TempDir dir("optics-run");
    const json pipeline = json::parse(R"({
        "bus": "none",
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 30}},
            {"name": "optics", "type": "OpticsdConnection",
             "config": {"dbus_service": "com.velk.Optics", "dbus_object": "/com/velk/Optics"}},
            {"name": "rotation", "type": "AutoRotationMonitor", "config": {"channel": 0}}
        ],
        "connections": [["clock.frame_out", "optics.timestamp_in"]],
        "record": ["rotation.auto_rotation_out"]})");
    std::ofstream(dir / "p.json") << pipeline.dump();
    const auto r =
        vistrel_test::run_process({VISTREL_RUN, "--log-level", "4", (dir / "p.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    bool probed = false;
    for (const json& j : vistrel_test::json_lines(r.out)) {
        if (j.value("block", "") == "optics" && j.contains("facts")) {
            probed = true;
            EXPECT_EQ(j["facts"]["OpticsName"], "Unknown");
            EXPECT_EQ(j["facts"]["MotorizedFocus"], false);
        }
    }
    EXPECT_TRUE(probed) << r.out;
    // The block's set-up lines, none per frame.
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 20) << r.err;
}

}  // namespace
