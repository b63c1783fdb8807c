// The built vistrel-run's command line: --help, --list-blocks, --version, --frames, --check
// and --describe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runner_fixture.h"
#include "vistrel/runtime.h"
#include "vistrel/version.h"

namespace {

using namespace vistrel_test::runner;

// Starts the built runner with one command line after another and compares its exit status, stdout
// and stderr with what they should be. Where it can, a test takes the expected text from a second
// source instead of a literal: the plug-in registry loaded in the test process, the version
// constants, or the documents in the source tree. Pipelines that a test needs are written to files
// first and passed by path. Results asked for are expected on stdout, while refusals and
// statistics are looked for on stderr.
TEST_F(RunnerTest, HelpAndListBlocks) {
    const Result help = run_runner({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: vistrel-run"), std::string::npos);

    // Loads the same plug-in in this process, so that the expected list follows the plug-in and
    // needs no upkeep when a block is added. The comparison below is exact, so the order of the
    // names counts too.
    Vistrel::runtime::Registry registry;
    registry.load_plugin(VISTREL_PLUGIN_PATH);
    std::string expected;
    for (const auto& name : registry.type_names()) {
        expected += name + "\n";
    }
    const Result list = run_runner({"--list-blocks", VISTREL_PLUGIN_PATH});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, expected);
    // The plug-in's version goes to stderr, which keeps stdout a bare list with one name on each
    // line.
    EXPECT_NE(list.err.find(": version " VISTREL_VERSION "\n"), std::string::npos) << list.err;
}

TEST_F(RunnerTest, VersionIsTheProjectsAndThePluginApiLevel) {
    const Result result = run_runner({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Both values are compiled into this test from the headers, so the test and the runner have to
    // be built from the same tree.
    EXPECT_EQ(result.out, "vistrel-run " VISTREL_VERSION "\nplug-in API level " +
                              std::to_string(Vistrel::kPluginApiLevel) + "\n");
}

TEST_F(RunnerTest, FramesOptionAndRecordAllAndRecorderBlocks) {
    const std::string file = write(
        "all.json", pipeline(kClock + "," + kPair + R"(, {"name": "rec", "type": "Recorder"})",
                             R"("connections": [["clock.frame_out", "pt.trigger_in"],
                                                ["pt.value_out", "rec.pair_in"]],
                                "record": "all")"));
    // The same clock block gives two frame lines in the private bus test, so the three expected
    // here come from the option and not from the block's own configuration.
    const Result result = run_runner({"--frames", "3", file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, int> counts;
    for (const json& line : json_lines(result.out)) {
        // A port's count starts at 0 the first time it is seen. The map is compared as a whole, so
        // a line from a port that is not expected fails the test just as a wrong count does.
        ++counts[line.at("block").get<std::string>() + "." + line.at("port").get<std::string>()];
    }
    // "all" takes every output with a signature; the exposure is never published here.
    // The explicit recorder adds a second line for each pair.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"clock.frame_out", 3}, {"pt.value_out", 6}}));
}

// --check wires and sets up every block (a fault there is one line and status 2) and runs
// nothing; the blocks it names are the ones --stats names.
TEST_F(RunnerTest, CheckSetsUpEveryBlockAndRunsNoFrame) {
    // Only the phase in which "tail" throws differs between calls; an empty string means that it
    // does not throw. Every call writes the same check.json, so a file must be used before the
    // next call replaces it.
    auto file_with = [&](const std::string& throw_in) {
        // The raw string stops inside the quotes of the JSON value, so the plug-in path and the
        // phase land between them.
        return write("check.json", R"({
            "plugins": [")" TOY_PLUGIN R"("],
            "blocks": [
                {"name": "clock", "type": "FrameSource", "config": {"frames": 3}},
                {"name": "v", "type": "ValueSource",
                 "config": {"datatype": "/prefix/well-known.i/int", "value": 1}},
                {"name": "pair", "type": "Pair"},
                {"name": "tail", "type": "PassThrough", "config": {"throw_in": ")" +
                                       throw_in + R"("}}
            ],
            "connections": [["clock.frame_out", "v.trigger_in"], ["v.value_out", "pair.value_in"],
                            ["pair.value_out", "tail.value_in"]],
            "record": ["tail.value_out"]})");
    };
    // The superblock "pair" appears as its two children, and "record" adds a Recorder, which makes
    // six blocks: clock, v, pair.a, pair.b, tail and record. The three connections of the file,
    // the one inside the pair and the one to the recorder make five.
    const std::string expected =
        "block \"clock\" (FrameSource)\n"
        "block \"v\" (ValueSource)\n"
        "block \"pair/pair.a\" (in \"pair\", Pair)\n"
        "block \"pair/pair.b\" (in \"pair\", Pair)\n"
        "block \"tail\" (PassThrough)\n"
        "block \"record\" (Recorder)\n"
        "connection clock.frame_out -> v.trigger_in\n"
        "connection v.value_out -> pair/pair.a.value_in\n"
        "connection pair/pair.a.value_out -> pair/pair.b.value_in\n"
        "connection pair/pair.b.value_out -> tail.value_in\n"
        "connection tail.value_out -> record.tail.value_out\n"
        "checked " +
        (dir_ / "check.json").string() + ": 6 blocks and 5 connections set up; no frame was run\n";
    // A block that throws in start() or process() is never started or run.
    for (const std::string throw_in : {"", "start", "process"}) {
        SCOPED_TRACE(throw_in);
        const Result result = run_runner({"--check", file_with(throw_in)});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, expected);
    }
    // The counterpart of the loop above: without --check the same file fails in start(), so the
    // clean result there does show that start() was not reached.
    EXPECT_EQ(run_runner({file_with("start")}).status, 2);

    const Result stats = run_runner({"--stats", file_with("")});
    ASSERT_EQ(stats.status, 0) << stats.err;
    std::vector<std::string> named;
    // Collects the name from each statistics line. The search resumes one character after the last
    // match, so it always moves on.
    for (std::size_t at = stats.err.find("stats: block \""); at != std::string::npos;
         at = stats.err.find("stats: block \"", at + 1)) {
        // 14 is the length of the searched text including its opening quote. For a match at 0 the
        // name "clock" begins at 14, its closing quote is at 19, and the length is 5.
        const std::size_t begin = at + 14;
        named.push_back(stats.err.substr(begin, stats.err.find('"', begin) - begin));
    }
    // The order of the statistics is left open, but each name must appear exactly once.
    EXPECT_THAT(named, testing::UnorderedElementsAre("clock", "v", "pair/pair.a", "pair/pair.b",
                                                     "tail", "record"));

    // Setup does run under --check, so a fault there is reported, and none of the listing may have
    // reached stdout before it.
    const Result setup = run_runner({"--check", file_with("setup")});
    EXPECT_EQ(setup.status, 2);
    EXPECT_EQ(setup.out, "");
    EXPECT_EQ(setup.err, "vistrel-run: setup: block \"tail\": toy setup failure\n");

    // The two options contradict each other, and the runner must refuse them instead of dropping
    // one.
    const Result refused = run_runner({"--check", "--trace", "t.json", file_with("")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--check runs no frame"), std::string::npos) << refused.err;
}

TEST_F(RunnerTest, DescribeShowsPortsKeysCachesAndServices) {
    struct Case {
        // Needs at least two entries, because the loop uses the second as its trace label.
        std::vector<std::string> args;
        // Fragments include column spacing, and a line break where the line must end there, so a
        // change of the output's layout shows up here as well.
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {{"--describe", "FovReader", VISTREL_PLUGIN_PATH},
         {"FovReader, from ", "in     timestamp_in  /prefix/well-known.xi/frame_timestamp\n",
          "frame_timestamp, 16 bytes: {0: int64, 8: int32}",
          "out    fov_out  /prefix/well-known.ff/fov_type\n", "  channel  int, default 0\n",
          "/dev/datacache0 \"optics\": read\n", "D-Bus:\n  none\n"}},
        // Its fd port shows only with the cache there, of the record size it takes.
        {{"--describe", "MotionStatOut", VISTREL_PLUGIN_PATH},
         {"fd     datacache_fdport\n", "count and pointer to {0: {0: int64, 8: int32}, 16: int16",
          "\"motion_stat\": read in runs"}},
        {{"--describe", "AutoRotationMonitor", VISTREL_PLUGIN_PATH},
         {"  channel  int, required\n", "event  event_port\n", "facts from setup: AutoRotation 0",
          "  com.velk.Positioning.AutoRotation\n    calls org.freedesktop.DBus.Properties.Get "
          "com.velk.Positioning.AutoRotation.AutoRotation on /com/velk/Positioning/AutoRotation/0",
          "signal org.freedesktop.DBus.Properties.PropertiesChanged"}},
        {{"--describe", "ExposureWriter", VISTREL_PLUGIN_PATH}, {"\"sensor_data\": written\n"}},
        // A host block that cannot be built without a configuration: from its documented one.
        {{"--describe", "ValueSource"},
         {"built from the configuration its documentation gives: {\"datatype\": "
          "\"/prefix/well-known.ff/pt_pair\"",
          "out    value_out  /prefix/well-known.ff/pt_pair\n",
          "pt_pair, 8 bytes: {0: float, 4: float}", "  datatype  string, required\n"}},
        {{"--describe", "ExposureAPI", VISTREL_PLUGIN_PATH},
         {"API objects:\n  /com/velk/api/exposure_info (com.velk.ExposureInfo)\n",
          "fd     api_fdport\n"}},
        // A plug-in superblock on the optics service: the calls its children make.
        {{"--describe", "OpticsdConnection", VISTREL_PLUGIN_PATH},
         {"OpticsdConnection (superblock)", "children:\n", "  dbus_service  string, required\n",
          "  com.velk.Optics\n    calls org.freedesktop.DBus.Properties.Get "
          "com.velk.Focus1.ControllableFocus on /com/velk/Optics\n",
          "calls com.velk.Focus1.GetDioptreHandle on /com/velk/Optics\n",
          "/dev/datacache0 \"focus\": read\n"}},
        // A superblock: its exported ports, its children, and the key its child reads from
        // a copy of its configuration.
        {{"--describe", "Wrapper", TOY_PLUGIN},
         {"Wrapper (superblock)", "in     value_in  /prefix/well-known.i/int\n", "children:\n",
          "  sandbox.inner\n", "side input", "  throw_in  string, default \"\"\n"}},
        {{"--describe", VISTREL_PLUGIN_PATH},
         {"FrameSource: out frame_out",
          "MotionStatOut: out motion_stat_out; fd datacache_fdport; "
          "caches motion_stat\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result result = run_runner(c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        // A block that could not be built might still match some fragments, so this text must be
        // absent in every case.
        EXPECT_EQ(result.out.find("not built in the sandbox"), std::string::npos) << result.out;
        for (const auto& fragment : c.fragments) {
            // Each fragment is looked for in the whole output; their order is not checked.
            EXPECT_NE(result.out.find(fragment), std::string::npos) << fragment << "\n"
                                                                    << result.out;
        }
    }
    // The sample is the one the format's documentation shows.
    const Result sampled = run_runner({"--describe", "ValueSource"});
    const std::string intro = "its documentation gives: ";
    const auto at = sampled.out.find(intro);
    // Must stop the test: with nothing found, the sum in the next statement would wrap round and
    // cut out unrelated text.
    ASSERT_NE(at, std::string::npos) << sampled.out;
    // Takes the rest of the line after the intro, which is 25 characters long. With the intro at
    // 100 and the line break at 160, the sample starts at 125 and has 35 characters.
    const std::string sample =
        sampled.out.substr(at + intro.size(), sampled.out.find('\n', at) - at - intro.size());
    std::ifstream format_doc(VISTREL_SOURCE_DIR "/docs/pipeline-format.md");
    // The line breaks on both sides make the sample match a whole line of the document, not a part
    // of a longer one.
    EXPECT_NE(
        std::string(std::istreambuf_iterator<char>(format_doc), {}).find("\n" + sample + "\n"),
        std::string::npos)
        << sample;

    const Result unknown = run_runner({"--describe", "NoSuchBlock", VISTREL_PLUGIN_PATH});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown block type \"NoSuchBlock\" (known: FrameSource,"),
              std::string::npos)
        << unknown.err;
}

// docs/blocks.md is what --describe finds; an interface change shows up in review as a change
// of it. VISTREL_UPDATE_INVENTORY=1 rewrites it.
TEST_F(RunnerTest, BlockInventoryIsWhatDescribeFinds) {
    // The status is asserted before anything is written, so a failed run cannot replace the
    // committed inventory with partial output.
    const Result result = run_runner({"--describe", "--markdown", VISTREL_PLUGIN_PATH});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::filesystem::path committed = VISTREL_SOURCE_DIR "/docs/blocks.md";
    // Only a value that begins with '1' rewrites the file; unset, empty or "0" leaves it alone.
    if (const char* update = std::getenv("VISTREL_UPDATE_INVENTORY"); update && *update == '1') {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the read below already sees the new text and the comparison still runs after an update.
        std::ofstream(committed) << result.out;
    }
    std::ifstream in(committed);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, result.out) << "docs/blocks.md is out of date; rerun with "
                                   "VISTREL_UPDATE_INVENTORY=1 and review the change";
}

}  // namespace
