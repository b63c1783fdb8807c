// End to end: the built vistrel-run on pipeline files, its output lines, messages and exit
// status.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "vistrel/runtime.h"
#include "vistrel/unique_fd.h"
#include "vistrel/version.h"

namespace {

using nlohmann::json;

using Result = vistrel_test::ProcessResult;
using vistrel_test::json_lines;

Result run_runner(const std::vector<std::string>& args,
                  const std::function<void(pid_t, const std::string&)>& on_output = nullptr,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv{VISTREL_RUN};
    argv.insert(argv.end(), args.begin(), args.end());
    return vistrel_test::run_process(argv, on_output, timeout);
}

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vistrel-runner-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    std::filesystem::path dir_;
};

// A host-only pipeline with one frame source, as a base for the bad-input cases.
std::string pipeline(const std::string& blocks, const std::string& rest = "") {
    return R"({"plugins": [], "blocks": [)" + blocks + "]" + (rest.empty() ? "" : ", " + rest) +
           "}";
}
const std::string kClock = R"({"name": "clock", "type": "FrameSource", "config": {"frames": 2}})";
const std::string kPair =
    R"({"name": "pt", "type": "ValueSource", "config": {"datatype": "/prefix/well-known.ff/pt_pair", "value": [1, 2]}})";

TEST_F(RunnerTest, BadInputGetsOneMessageAndStatusTwo) {
    struct Case {
        const char* what;
        std::string text;  // empty: use `args` as they are
        std::vector<std::string> args;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"missing file", "", {"/nonexistent/pipeline.json"}, "cannot open"},
        {"directory", "", {"/tmp"}, "it is a directory"},
        {"syntax error",
         "{\n  \"blocks\": [\n    {\"name\": \"a\",,}\n  ]\n}",
         {},
         "JSON syntax error at line 3, column 18"},
        {"truncated", "{\"blocks\": [", {}, "JSON syntax error at line 1, column 13"},
        {"not an object", "[]", {}, "must be a JSON object"},
        {"number out of range",
         pipeline(kClock, R"("duration_ms": 1e400)"),
         {},
         "bad.json: JSON number overflow parsing '1e400'"},
        {"nested too deep",
         "{\"blocks\": " + std::string(100000, '[') + "]}",
         {},
         "nested deeper than 64 levels at line 1, column 75"},
        {"unprintable bytes",
         "{\"blocks\": []}\n\xff",
         {},
         "line 2, column 1: syntax error while parsing value - invalid literal; last read: "
         "'\"blocks\": []}<U+000A>\\xff'"},
        {"no blocks", "{}", {}, "no \"blocks\""},
        // The JSON reader stops at a NUL byte; what follows must not pass unread.
        {"NUL byte after the value",
         std::string("{\"blocks\": []}") + '\0' + "garbage",
         {},
         "bad.json: a NUL byte at line 1, column 15"},
        {"text after the value", "{\"blocks\": []} {}", {}, "expected end of input"},
        {"duplicate key",
         pipeline(kClock, R"("bus": "none", "bus": "private")"),
         {},
         "bad.json: duplicate key \"bus\" in one object"},
        {"duplicate key in a block's config",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": 2, "frames": 3}})"),
         {},
         "duplicate key \"frames\""},
        {"rate whose interval overflows",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"rate": 1e-10}})"),
         {},
         "block \"c\" (FrameSource): configuration \"rate\" must be 0 or between 0.000001"},
        {"endless file", "", {"/dev/zero"}, "/dev/zero: larger than 64 MiB"},
        {"a megabyte key",
         pipeline(kClock, "\"" + std::string(1 << 20, 'k') + "\": 1"),
         {},
         "unknown top-level key \"kkkk"},
        {"unknown key",
         pipeline(kClock, R"("recrod": "all")"),
         {},
         "(the runner's keys: blocks, bus, bus_timeout_ms, "
         "connections, description, duration_ms, log_level, plugins, record, record_debug; "
         "sections: api_client, datacache, "},
        {"client without a bus",
         pipeline(kClock,
                  R"("api_client": {"requests": [{"frame": 1, "object": "x", "get": "a.b.C"}]})"),
         {},
         "section \"api_client\": requests: need the pipeline on a bus with an address"},
        {"client request of two kinds",
         pipeline(kClock,
                  R"("api_client": {"requests": [{"frame": 1, "object": "x", "get": "a.b.C",
                      "call": "a.b.D"}]})"),
         {},
         "section \"api_client\": \"requests\"[0]: takes one of \"call\", \"get\""},
        {"client value of the wrong type",
         pipeline(kClock, R"("api_client": {"requests": [{"frame": 1, "object": "x",
                      "set": "a.b.C", "value": {"uint32": -1}}]})"),
         {},
         "\"requests\"[0].\"value\": does not fit its type \"uint32\""},
        {"section naming itself once",
         pipeline(kClock, R"("datacache": {"cachez": []})"),
         {},
         "vistrel-run: section \"datacache\": unknown key \"cachez\""},
        {"unknown type without plug-ins",
         pipeline(R"({"name": "f", "type": "FovReader"})"),
         {},
         "unknown block type \"FovReader\" (known: FrameSource, Recorder, ValueSource); "
         "\"plugins\" is empty, so no plug-in is loaded"},
        {"block without type", pipeline(R"({"name": "x"})"), {}, "blocks[0] has no \"type\""},
        {"dotted name", pipeline(R"({"name": "a.b", "type": "FrameSource"})"), {}, "without '.'"},
        {"duplicate name",
         pipeline(kClock + "," + kClock),
         {},
         "a block named \"clock\" exists already"},
        {"unknown type",
         pipeline(R"({"name": "x", "type": "FovReadr"})"),
         {},
         "blocks[0] \"x\": unknown block type \"FovReadr\""},
        {"null config value",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"rate": null}})"),
         {},
         "\"rate\" is null"},
        {"constructor throws",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": -1}})"),
         {},
         "block \"c\" (FrameSource): configuration \"frames\" must not be negative"},
        {"missing required key",
         pipeline(kClock + R"(, {"name": "v", "type": "ValueSource", "config": {"value": 1}})"),
         {},
         "block \"v\" (ValueSource): missing configuration key \"datatype\""},
        {"wrong config type",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": "two"}})"),
         {},
         "configuration key \"frames\" is a string, not an int"},
        {"unknown output",
         pipeline(kClock + "," + kPair,
                  R"("connections": [["clock.frames_out", "pt.trigger_in"]])"),
         {},
         "(its outputs: frame_out, exposure_out, meta_data_out)"},
        {"unknown input",
         pipeline(kClock + "," + kPair,
                  R"("connections": [{"from": "clock.frame_out", "to": "pt.trigger"}])"),
         {},
         "block \"pt\" has no input \"trigger\""},
        {"unknown block in connection",
         pipeline(kClock, R"("connections": [["clock.frame_out", "nobody.trigger_in"]])"),
         {},
         "connections[0]: no block \"nobody\""},
        {"not a port reference",
         pipeline(kClock, R"("connections": [["clockframe_out", "x.y"]])"),
         {},
         "\"clockframe_out\" is not of the form \"block.port\""},
        {"datatype mismatch",
         pipeline(kClock + "," + kPair, R"("connections": [["pt.value_out", "pt.trigger_in"]])"),
         {},
         "pt.value_out carries \"/prefix/well-known.ff/pt_pair\" but pt.trigger_in takes "
         "\"/prefix/well-known.xi/frame_timestamp\""},
        {"input connected twice",
         pipeline(
             kClock + "," + kPair,
             R"("connections": [["clock.frame_out", "pt.trigger_in"], ["clock.frame_out", "pt.trigger_in"]])"),
         {},
         "connections[1]"},
        {"unknown recorded port",
         pipeline(kClock, R"("record": ["clock.nothing_out"])"),
         {},
         "record[0]: block \"clock\" has no output \"nothing_out\""},
        {"bad record value", pipeline(kClock, R"("record": 3)"), {}, "\"record\" must be"},
        {"zero duration",
         pipeline(kClock, R"("duration_ms": 0)"),
         {},
         "\"duration_ms\" must be between 1 and 2147483647"},
        {"bad bus", pipeline(kClock, R"("bus": "bogus")"), {}, "\"bus\" must be"},
        {"unreachable bus",
         pipeline(kClock, R"("bus": "unix:path=/nonexistent/bus")"),
         {},
         "cannot connect to the unix:path=/nonexistent/bus bus"},
        // sd-bus connects to TCP in the background; nobody listening must show as for a path.
        {"TCP address nobody listens on",
         pipeline(kClock, R"("bus": "tcp:host=127.0.0.1,port=1")"),
         {},
         "cannot connect to the tcp:host=127.0.0.1,port=1 bus"},
        {"nothing ends the run", pipeline(kPair), {}, "nothing ends the run"},
        {"plug-in not found",
         R"({"plugins": ["libnothing.so"], "blocks": []})",
         {},
         "plug-in \"libnothing.so\" not found"},
        {"not a plug-in",
         R"({"plugins": ["/etc/hostname"], "blocks": []})",
         {},
         "vistrel-run: cannot load plug-in \"/etc/hostname\": file too short"},
        {"bad option", "", {"--frames", "many", "x.json"}, "--frames needs an integer from 0 to"},
        {"unknown option", "", {"--fast", "x.json"}, "unknown option --fast"},
        {"no pipeline", "", {}, "no pipeline file given"},
        {"list-blocks of a non-plug-in", "", {"--list-blocks", "/etc/hostname"}, "/etc/hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (!c.text.empty()) {
            args.push_back(write("bad.json", c.text));
        }
        const Result result = run_runner(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
        // One message: a single line, from the runner.
        EXPECT_EQ(result.err.rfind("vistrel-run: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // A short excerpt of the input at most, however long what it quotes.
        EXPECT_LE(result.err.size(), 520u);
    }
}

// A misspelt key leaves the block on its default; the run says so at level 2. A key that a
// superblock's child read from a copy of the superblock's configuration counts as read.
TEST_F(RunnerTest, ConfigurationKeysNoBlockReadAreReported) {
    const std::string file = write("unused.json", R"({
        "plugins": [")" TOY_PLUGIN R"("],
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1, "frame": 3}},
            {"name": "wrap", "type": "Wrapper", "config": {"throw_in": "none", "chanel": 1}}
        ]})");
    const Result result = run_runner({file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("[2] vistrel-run: block \"clock\": configuration key \"frame\" "
                              "is not used; did you mean \"frames\"? (FrameSource reads: frames, "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("block \"wrap\": configuration key \"chanel\" is not used"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("\"frames\" is not used"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\"throw_in\" is not used"), std::string::npos) << result.err;

    // Below level 2 nothing is said.
    const Result quiet = run_runner({"--log-level", "1", file});
    EXPECT_EQ(quiet.err, "");
}

// What a message says for the common slips: the type a value was written as, the range the
// key itself has, the names that were meant; every quoted input escaped so that the
// message stays one line, and the runner's own lines named for it.
TEST_F(RunnerTest, MessagesNameWhatWasMeantAndStayOneLine) {
    struct Case {
        const char* what;
        std::string text;
        std::string fragment;
        int status = 2;
        std::vector<std::string> env = {};  // NAME=VALUE for the runner
    };
    const std::string pair_and_clock = kClock + "," + kPair;
    const std::vector<Case> cases = {
        {"object for an int",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": {"a": 1}}})"),
         "block \"c\" (FrameSource): configuration key \"frames\" is an object, not an int"},
        {"array for a float",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"rate": [30]}})"),
         "configuration key \"rate\" is an array, not a float"},
        {"whole number beyond 32 bits for a float key",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"rate": 10000000000}})"),
         "block \"c\" (FrameSource): configuration \"rate\" must be 0 or between 0.000001 and "
         "1000000"},
        {"whole number beyond 32 bits for an int key",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": -3000000000}})"),
         "configuration key \"frames\" is -3000000000, outside an int's range (-2147483648 to "
         "2147483647)"},
        {"unknown key of a block", pipeline(R"({"name": "c", "type": "FrameSource", "confg": {}})"),
         "blocks[0]: unknown key \"confg\"; did you mean \"config\"? (a block's keys: name, type, "
         "config)"},
        {"unknown key of a connection",
         pipeline(kClock, R"("connections": [{"from": "clock.frame_out", "too": "x.y"}])"),
         "connections[0]: unknown key \"too\"; did you mean \"to\"? (a connection's keys: from, "
         "to)"},
        {"block type", R"({"blocks": [{"name": "f", "type": "FovReadr"}]})",
         "blocks[0] \"f\": unknown block type \"FovReadr\"; did you mean \"FovReader\"? (known: "},
        {"block type in another case", R"({"blocks": [{"name": "f", "type": "fovreader"}]})",
         "did you mean \"FovReader\"?"},
        {"output port",
         pipeline(pair_and_clock, R"("connections": [["clock.frames_out", "pt.trigger_in"]])"),
         "connections[0]: block \"clock\" has no output \"frames_out\"; did you mean "
         "\"frame_out\"? (its outputs: "},
        {"input port given without its suffix",
         pipeline(pair_and_clock, R"("connections": [["clock.frame_out", "pt.trigger"]])"),
         "block \"pt\" has no input \"trigger\"; did you mean \"trigger_in\"? (its inputs: "},
        {"block name",
         pipeline(pair_and_clock, R"("connections": [["clokc.frame_out", "pt.trigger_in"]])"),
         "connections[0]: no block \"clokc\"; did you mean \"clock\"?"},
        {"recorded block name", pipeline(kClock, R"("record": ["clocks.frame_out"])"),
         "record[0]: no block \"clocks\"; did you mean \"clock\"?"},
        {"nothing near enough",
         pipeline(pair_and_clock, R"("connections": [["zzz.frame_out", "pt.trigger_in"]])"),
         "connections[0]: no block \"zzz\"\n"},
        {"top-level key", pipeline(kClock, R"("datacahce": {})"),
         "unknown top-level key \"datacahce\"; did you mean \"datacache\"? (the runner's keys: "},
        {"configuration key no block read",
         pipeline(R"({"name": "c", "type": "FrameSource", "config": {"frames": 1, "rat": 0}})"),
         "[2] vistrel-run: block \"c\": configuration key \"rat\" is not used; did you mean "
         "\"rate\"? (FrameSource reads: frames, rate, ",
         0},
        {"the runner's own log line", pipeline(kClock, R"("bus": "private", "log_level": 3)"),
         "[3] vistrel-run: bus address unix:", 0},
        {"trailing comma in an object",
         "{\"plugins\": [],\n \"blocks\": [" + kClock + "],\n \"bus\": \"none\",\n}",
         "bad.json: JSON syntax error at line 3, column 15: a trailing comma (nothing follows it "
         "before '}')"},
        {"trailing comma in an array", "{\"blocks\": [\n  " + kClock + ",  \n\t]}",
         "JSON syntax error at line 2, column 68: a trailing comma (nothing follows it before "
         "']')"},
        {"control characters in a name and a type",
         R"({"blocks": [{"name": "a\nb", "type": "Fov\u0001\"Reader\t"}]})",
         "blocks[0] \"a\\nb\": unknown block type \"Fov\\x01\\\"Reader\\t\"; did you mean "
         "\"FovReader\"?"},
        {"control characters in a key", pipeline(kClock, R"("rec\rord": 1)"),
         "unknown top-level key \"rec\\rord\""},
        {"control characters in a block's own message",
         pipeline(R"({"name": "v", "type": "ValueSource",
                      "config": {"datatype": "/prefix/x\ny", "value": 1}})"),
         "datatype \"/prefix/x\\ny\" has no signature"},
        {"control characters in a configuration key no block read",
         pipeline(
             R"({"name": "c", "type": "FrameSource", "config": {"frames": 1, "a\u001bb": 0}})"),
         "configuration key \"a\\x1bb\" is not used", 0},
        {"plug-in named by VISTREL_PLUGIN",
         R"({"blocks": [{"name": "c", "type": "FrameSource"}]})",
         "vistrel-run: VISTREL_PLUGIN: plug-in \"libnothing.so\" not found (looked in ",
         2,
         {"VISTREL_PLUGIN=libnothing.so"}},
        {"plug-in named by VISTREL_PLUGIN that is not one",
         R"({"blocks": [{"name": "c", "type": "FrameSource"}]})",
         "vistrel-run: VISTREL_PLUGIN: cannot load plug-in \"/etc/hostname\"",
         2,
         {"VISTREL_PLUGIN=/etc/hostname"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{"/usr/bin/env", "VISTREL_PLUGIN_DIR="};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(VISTREL_RUN);
        argv.push_back(write("bad.json", c.text));
        const Result result = vistrel_test::run_process(argv);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
        std::istringstream lines(result.err);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            // Refused with one line; otherwise log lines, none of them unnamed.
            EXPECT_TRUE(c.status == 2
                            ? line.rfind("vistrel-run: ", 0) == 0
                            : line.rfind("[", 0) == 0 && line.find("] -:") == std::string::npos)
                << line;
        }
        EXPECT_GE(count, 1u);
        if (c.status == 2) {
            EXPECT_EQ(count, 1u) << result.err;
        }
    }

    // Every folder a bare plug-in name was looked for in is named once.
    const Result missing = run_runner({write("missing.json", R"({"plugins": ["libnothing.so"],
        "blocks": [{"name": "c", "type": "FrameSource"}]})")});
    const auto from = missing.err.find("(looked in ");
    const auto to = missing.err.find("; set VISTREL_PLUGIN_DIR");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << missing.err;
    std::vector<std::string> folders;
    std::istringstream list(missing.err.substr(from + 11, to - from - 11));
    for (std::string folder; std::getline(list, folder, ',');) {
        folders.push_back(std::filesystem::path(folder.substr(folder.find_first_not_of(' ')))
                              .lexically_normal()
                              .string());
    }
    EXPECT_GE(folders.size(), 2u) << missing.err;
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(std::adjacent_find(folders.begin(), folders.end()), folders.end()) << missing.err;
}

TEST_F(RunnerTest, DescribeShowsPortsKeysCachesAndServices) {
    struct Case {
        std::vector<std::string> args;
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
        EXPECT_EQ(result.out.find("not built in the sandbox"), std::string::npos) << result.out;
        for (const auto& fragment : c.fragments) {
            EXPECT_NE(result.out.find(fragment), std::string::npos) << fragment << "\n"
                                                                    << result.out;
        }
    }
    // The sample is the one the format's documentation shows.
    const Result sampled = run_runner({"--describe", "ValueSource"});
    const std::string intro = "its documentation gives: ";
    const auto at = sampled.out.find(intro);
    ASSERT_NE(at, std::string::npos) << sampled.out;
    const std::string sample =
        sampled.out.substr(at + intro.size(), sampled.out.find('\n', at) - at - intro.size());
    std::ifstream format_doc(VISTREL_SOURCE_DIR "/docs/pipeline-format.md");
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
    const Result result = run_runner({"--describe", "--markdown", VISTREL_PLUGIN_PATH});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::filesystem::path committed = VISTREL_SOURCE_DIR "/docs/blocks.md";
    if (const char* update = std::getenv("VISTREL_UPDATE_INVENTORY"); update && *update == '1') {
        std::ofstream(committed) << result.out;
    }
    std::ifstream in(committed);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, result.out) << "docs/blocks.md is out of date; rerun with "
                                   "VISTREL_UPDATE_INVENTORY=1 and review the change";
}

// The graph read back: leaf nodes with their ports, clusters, exported-port nodes, edges.
struct Dot {
    std::map<std::string, std::vector<std::string>> nodes;  // leaf: its port cells' texts
    std::vector<std::string> clusters;
    std::vector<std::string> exported;
    std::vector<std::string> edges;  // "from -> to [label]" with ports as "node:port"
    // Every node definition (leaves and exported ports) and the innermost cluster it is in
    // ("" at the top), once per definition.
    std::multimap<std::string, std::string> placed;
};

Dot parse_dot(const std::string& text) {
    Dot dot;
    std::istringstream lines(text);
    std::string line;
    auto unquote = [](const std::string& s, std::size_t& at) {
        std::string out;
        ++at;  // opening quote
        while (at < s.size() && s[at] != '"') {
            if (s[at] == '\\') {
                ++at;
            }
            out += s[at++];
        }
        ++at;
        return out;
    };
    auto end_at = [&](const std::string& s, std::size_t& at) {
        std::string end = unquote(s, at);
        if (at < s.size() && s[at] == ':') {
            ++at;
            end += ":" + unquote(s, at);
        }
        return end;
    };
    std::vector<std::string> open;
    while (std::getline(lines, line)) {
        std::size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || line[at] != '"') {
            if (line.find("subgraph \"cluster_") != std::string::npos) {
                std::size_t q = line.find('"');
                dot.clusters.push_back(unquote(line, q).substr(8));
                open.push_back(dot.clusters.back());
            } else if (at != std::string::npos && line.substr(at) == "}" && !open.empty()) {
                open.pop_back();
            }
            continue;
        }
        const std::string first = end_at(line, at);
        if (line.compare(at, 4, " -> ") == 0) {
            at += 4;
            const std::string second = end_at(line, at);
            std::string label;
            if (const auto l = line.find("label=\"", at); l != std::string::npos) {
                std::size_t q = l + 6;
                label = unquote(line, q);
            }
            dot.edges.push_back(first + " -> " + second + " [" + label + "]");
        } else if (line.find("shape=cds", at) != std::string::npos) {
            dot.exported.push_back(first);
            dot.placed.emplace(first, open.empty() ? "" : open.back());
        } else {
            dot.placed.emplace(first, open.empty() ? "" : open.back());
            auto& ports = dot.nodes[first];
            for (std::size_t p = line.find("<td port=\""); p != std::string::npos;
                 p = line.find("<td port=\"", p + 1)) {
                const auto cell = line.find('>', p) + 1;
                ports.push_back(line.substr(cell, line.find("</td>", cell) - cell));
            }
        }
    }
    return dot;
}

TEST_F(RunnerTest, GraphNamesEveryBlockPortAndConnection) {
    const std::string file = write("graph.json", R"({
        "plugins": [")" TOY_PLUGIN R"(", ")" VISTREL_PLUGIN_PATH R"("],
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1}},
            {"name": "v", "type": "ValueSource",
             "config": {"datatype": "/prefix/well-known.i/int", "value": 1}},
            {"name": "pair", "type": "Pair"},
            {"name": "motion", "type": "MotionStatOut"}
        ],
        "connections": [["clock.frame_out", "v.trigger_in"], ["v.value_out", "pair.value_in"]],
        "record": ["pair.value_out"],
        "datacache": {"caches": [{"name": "motion_stat", "signature": "nnn"}]}})");
    const std::string out = (dir_ / "pipeline.dot").string();
    const Result result = run_runner({"--graph=" + out, file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream in(out);
    const Dot dot = parse_dot(std::string(std::istreambuf_iterator<char>(in), {}));

    using testing::UnorderedElementsAre;
    using testing::UnorderedElementsAreArray;
    EXPECT_THAT(dot.clusters, UnorderedElementsAre("pair"));
    EXPECT_THAT(dot.exported,
                UnorderedElementsAre("pair/value_in", "pair/value_out", "pair/triggered_out"));
    const std::map<std::string, std::vector<std::string>> nodes = {
        {"clock",
         {"timer_fdport (fd)", "next_trigger (event)", "frame_out", "exposure_out",
          "meta_data_out"}},
        {"v", {"trigger_in", "value_out"}},
        {"pair/pair.a",
         {"value_in", "side_in", "poke_trigger (event)", "value_out", "triggered_out", "side_out"}},
        {"pair/pair.b",
         {"value_in", "side_in", "poke_trigger (event)", "value_out", "triggered_out", "side_out"}},
        {"motion", {"datacache_fdport (fd)", "motion_stat_out"}},
        {"record", {"pair.value_out"}},
    };
    // Sorted: inputs and outputs interleave row by row.
    auto sorted = [](std::map<std::string, std::vector<std::string>> m) {
        for (auto& [name, ports] : m) {
            std::sort(ports.begin(), ports.end());
        }
        return m;
    };
    EXPECT_EQ(sorted(dot.nodes), sorted(nodes));
    EXPECT_THAT(dot.edges, UnorderedElementsAreArray(std::vector<std::string>{
                               "clock:frame_out -> v:trigger_in [frame_timestamp]",
                               "v:value_out -> pair/value_in [int]",
                               "pair/value_in -> pair/pair.a:value_in []",
                               "pair/pair.a:value_out -> pair/pair.b:value_in [int]",
                               "pair/pair.b:value_out -> pair/value_out []",
                               "pair/pair.b:triggered_out -> pair/triggered_out []",
                               "pair/value_out -> record:pair.value_out [int]",
                           }));

    // A picture goes through dot, in the format its extension names, when dot lists it;
    // here a stand-in dot that lists two and "draws" svg as a copy of the graph.
    const std::string fake =
        write("dot",
              "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  '-T?') echo 'Format: \"?\" not recognized. Use one of: png svg' >&2; exit 1 ;;\n"
              "  -Tsvg) /bin/cat > \"${2#-o}\" ;;\n"
              "  *) echo \"cannot $1\" >&2; exit 3 ;;\n"
              "esac\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    auto with_dot = [&](const std::string& program, const std::string& target) {
        return vistrel_test::run_process({"/usr/bin/env", "PATH=/nonexistent",
                                          "VISTREL_DOT=" + program, VISTREL_RUN, "--graph", target,
                                          file});
    };
    std::ifstream dot_in(out);
    const std::string dot_text(std::istreambuf_iterator<char>(dot_in), {});
    const std::string svg = (dir_ / "pipeline.svg").string();
    const Result rendered = with_dot(fake, svg);
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    std::ifstream svg_in(svg);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(svg_in), {}), dot_text);

    // "-": the DOT text on standard output, before the records.
    const Result to_stdout = with_dot("", "-");
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out.substr(0, dot_text.size()), dot_text);
    EXPECT_NE(to_stdout.out.find("\n{\"frame\":0,", dot_text.size() - 1), std::string::npos);

    struct Refused {
        std::string dot;
        std::string target;
        std::string message;
    };
    const std::vector<Refused> refused = {
        {fake, "pipeline.pdf", "pipeline.pdf: dot does not draw \"pdf\"; it draws: png svg"},
        {fake, "pipeline",
         "the extension names the format: .dot for DOT text, or one that dot "
         "draws: png svg"},
        {fake, "pipeline.png",
         "could not draw " + (dir_ / "pipeline.png").string() + ": cannot -Tpng"},
        {"", "x.png", "needs Graphviz's dot, which is not installed"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.target);
        const std::string target = r.target.find('/') == std::string::npos && r.target != "x.png"
                                       ? (dir_ / r.target).string()
                                       : r.target;
        const Result refusal = with_dot(r.dot, target);
        EXPECT_EQ(refusal.status, 2);
        EXPECT_NE(refusal.err.find(r.message), std::string::npos) << refusal.err;
        EXPECT_EQ(std::count(refusal.err.begin(), refusal.err.end(), '\n'), 1) << refusal.err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "pipeline.pdf"));
    }
}

// Children of different superblocks may share a name: each is its own node, in its own
// cluster, with its own ports and edges; its label stays the short name.
TEST_F(RunnerTest, GraphKeepsChildrenOfOneNameInTheirOwnClusters) {
    const std::string file = write("twins.json", R"({
        "plugins": [")" TOY_PLUGIN R"("],
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1}},
            {"name": "v", "type": "ValueSource",
             "config": {"datatype": "/prefix/well-known.i/int", "value": 1}},
            {"name": "left", "type": "Pair", "config": {"child_prefix": ""}},
            {"name": "right", "type": "Pair", "config": {"child_prefix": ""}}
        ],
        "connections": [["clock.frame_out", "v.trigger_in"], ["v.value_out", "left.value_in"],
                        ["left.value_out", "right.value_in"]],
        "record": ["right.value_out"]})");
    const std::string out = (dir_ / "twins.dot").string();
    const Result result = run_runner({"--graph", out, file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream in(out);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const Dot dot = parse_dot(text);

    EXPECT_THAT(dot.clusters, testing::UnorderedElementsAre("left", "right"));
    std::multimap<std::string, std::string> placed = {{"clock", ""}, {"v", ""}, {"record", ""}};
    // Sorted: inputs and outputs interleave row by row.
    const std::vector<std::string> leaf_ports = {"poke_trigger (event)", "side_in",  "side_out",
                                                 "triggered_out",        "value_in", "value_out"};
    auto ports_of = [&](const std::string& node) {
        std::vector<std::string> ports = dot.nodes.at(node);
        std::sort(ports.begin(), ports.end());
        return ports;
    };
    std::vector<std::string> edges = {
        "clock:frame_out -> v:trigger_in [frame_timestamp]",
        "v:value_out -> left/value_in [int]",
        "left/value_out -> right/value_in [int]",
        "right/value_out -> record:right.value_out [int]",
    };
    for (const std::string side : {"left", "right"}) {
        for (const std::string node : {"/a", "/b", "/value_in", "/value_out", "/triggered_out"}) {
            placed.emplace(side + node, side);
        }
        EXPECT_EQ(ports_of(side + "/a"), leaf_ports);
        EXPECT_EQ(ports_of(side + "/b"), leaf_ports);
        edges.push_back(side + "/value_in -> " + side + "/a:value_in []");
        edges.push_back(side + "/a:value_out -> " + side + "/b:value_in [int]");
        edges.push_back(side + "/b:value_out -> " + side + "/value_out []");
        edges.push_back(side + "/b:triggered_out -> " + side + "/triggered_out []");
    }
    EXPECT_EQ(dot.placed, placed);
    EXPECT_THAT(dot.edges, testing::UnorderedElementsAreArray(edges));
    for (const std::string child : {"a", "b"}) {
        std::size_t labels = 0;
        for (auto at = text.find("<b>" + child + "</b>"); at != std::string::npos;
             at = text.find("<b>" + child + "</b>", at + 1)) {
            ++labels;
        }
        EXPECT_EQ(labels, 2u) << child;
    }
}

// --trace and --stats see the same runs: the trace's block events per block are the runs
// its stats line gives.
TEST_F(RunnerTest, TraceEventsMatchTheRunsCountedByStats) {
    // Unpaced, so that the trace holds more events than its buffer; and on a bus.
    const std::string unpaced = write("unpaced.json", R"({"plugins": [], "blocks": [
        {"name": "clock", "type": "FrameSource", "config": {"frames": 2500}},
        {"name": "v", "type": "ValueSource",
         "config": {"datatype": "/prefix/well-known.i/int", "value": 1}}],
        "connections": [["clock.frame_out", "v.trigger_in"]], "record": ["v.value_out"]})");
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
        const std::string trace_file = (dir_ / "trace.json").string();
        const Result result = run_runner({"--stats", "--trace", trace_file, c.file});
        ASSERT_EQ(result.status, 0) << result.err;

        std::ifstream in(trace_file);
        json trace;
        ASSERT_NO_THROW(trace = json::parse(in));
        std::map<std::string, std::uint64_t> traced;
        std::size_t bus = 0;
        for (const json& event : trace.at("traceEvents")) {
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
        EXPECT_EQ(bus != 0, c.bus);

        std::map<std::string, std::uint64_t> counted;
        std::istringstream lines(result.err);
        std::string line;
        const std::string head = "vistrel-run: stats: block \"";
        std::size_t loop_lines = 0;
        while (std::getline(lines, line)) {
            if (line.rfind(head, 0) == 0) {
                const auto quote = line.find('"', head.size());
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
        EXPECT_EQ(traced, counted) << result.err;
        EXPECT_GT(counted["clock"], 0u);
    }
}

// The README's picture is drawn from docs/demo.dot, which is what --graph makes of the demo.
// VISTREL_UPDATE_INVENTORY=1 rewrites it; then `dot -Tsvg docs/demo.dot -o docs/demo.svg`.
TEST_F(RunnerTest, DemoPictureIsWhatGraphMakes) {
    const std::string out = (dir_ / "demo.dot").string();
    const Result result = vistrel_test::run_process(
        {"/usr/bin/env", "VISTREL_PSTORE_DIR=" + dir_.string(), VISTREL_RUN, "--graph", out,
         "--frames", "0", VISTREL_SOURCE_DIR "/examples/demo.json"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream made(out);
    const std::string dot(std::istreambuf_iterator<char>(made), {});
    // Every block once; both superblocks' "opticsd_inbound" in their own clusters.
    const Dot parsed = parse_dot(dot);
    for (const auto& [node, cluster] : parsed.placed) {
        EXPECT_EQ(parsed.placed.count(node), 1u) << node;
    }
    for (const auto& [node, cluster] : std::vector<std::pair<std::string, std::string>>{
             {"optics/opticsd_inbound", "optics"},
             {"optics/opticsd_outbound", "optics"},
             {"optics_inject/opticsd_inbound", "optics_inject"},
             {"clock", ""}}) {
        const auto found = parsed.placed.find(node);
        ASSERT_NE(found, parsed.placed.end()) << node;
        EXPECT_EQ(found->second, cluster) << node;
    }
    EXPECT_NE(std::find(parsed.edges.begin(), parsed.edges.end(),
                        "optics/opticsd_inbound:reset_done_out -> "
                        "optics/opticsd_outbound:optics_reset_done_in [bool]"),
              parsed.edges.end());
    const std::filesystem::path committed = VISTREL_SOURCE_DIR "/docs/demo.dot";
    if (const char* update = std::getenv("VISTREL_UPDATE_INVENTORY"); update && *update == '1') {
        std::ofstream(committed) << dot;
    }
    std::ifstream in(committed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), dot)
        << "docs/demo.dot is out of date; rerun with VISTREL_UPDATE_INVENTORY=1, then "
           "dot -Tsvg docs/demo.dot -o docs/demo.svg";
}

// The default store is the user's own, under the state folder; a store folder others could
// write to refuses the run before anything reads from it.
TEST_F(RunnerTest, TheStoreIsPrivateToTheUser) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::vector<std::string> env;
        fs::path store;
    };
    const std::vector<Case> cases = {
        {"XDG_STATE_HOME",
         {"XDG_STATE_HOME=" + (dir_ / "state").string(), "HOME=" + (dir_ / "unused").string()},
         dir_ / "state" / "vistrel" / "pstore"},
        {"HOME",
         {"-u", "XDG_STATE_HOME", "HOME=" + (dir_ / "home").string()},
         dir_ / "home" / ".local" / "state" / "vistrel" / "pstore"},
    };
    // The demo without its store handling, so that what it saves stays where it went.
    json demo = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    demo["api_client"].erase("store");
    const std::string file = write("saving.json", demo.dump());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{"/usr/bin/env", "-u", "VISTREL_PSTORE_DIR"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {VISTREL_RUN, file});
        const Result result = vistrel_test::run_process(argv);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(fs::is_regular_file(c.store / "scene-intelligence-api"));
        EXPECT_EQ(fs::status(c.store).permissions(), fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(dir_ / "unused"));

    const fs::path open = dir_ / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    const Result refused =
        vistrel_test::run_process({"/usr/bin/env", "VISTREL_PSTORE_DIR=" + open.string(),
                                   VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/demo.json"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "vistrel-run: the persistent store folder " + open.string() +
                               " is writable by others (mode 0777); refused\n");
    EXPECT_TRUE(fs::is_empty(open));
}

TEST_F(RunnerTest, HostOnlyExampleRecordsEveryFrame) {
    const Result result = run_runner({VISTREL_SOURCE_DIR "/examples/host_only.json"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<json> frames, exposures, pairs;
    for (const json& line : json_lines(result.out)) {
        ASSERT_TRUE(line.contains("frame") && line.contains("value")) << line;
        const std::string port =
            line.at("block").get<std::string>() + "." + line.at("port").get<std::string>();
        (port == "clock.frame_out"      ? frames
         : port == "clock.exposure_out" ? exposures
                                        : pairs)
            .push_back(line);
        EXPECT_TRUE(port == "clock.frame_out" || port == "clock.exposure_out" ||
                    port == "pan_tilt.value_out")
            << port;
    }
    ASSERT_EQ(frames.size(), 5u);
    ASSERT_EQ(exposures.size(), 5u);
    std::int64_t last = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k]["frame"], k);
        const std::int64_t micros = frames[k]["value"][0].get<std::int64_t>() * 1'000'000 +
                                    frames[k]["value"][1].get<std::int64_t>();
        EXPECT_GT(micros, last);
        last = micros;
        EXPECT_EQ(exposures[k]["value"],
                  k == 0 ? json::parse("[0.01, [1.0]]") : json::parse("[0.02, [2.0, 1.0]]"));
    }
    EXPECT_EQ(
        pairs,
        (std::vector<json>{
            {{"frame", 1}, {"block", "pan_tilt"}, {"port", "value_out"}, {"value", {10.5, -3.0}}},
            {{"frame", 3}, {"block", "pan_tilt"}, {"port", "value_out"}, {"value", {11.0, -2.5}}},
        }));
}

// The format's description quotes the example as it is, so that the two cannot drift apart.
TEST(RunnerDocs, PipelineFormatQuotesTheHostOnlyExample) {
    auto read = [](const char* path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string doc = read(VISTREL_SOURCE_DIR "/docs/pipeline-format.md");
    const auto example = doc.find("`examples/host_only.json`");
    ASSERT_NE(example, std::string::npos);
    const auto begin = doc.find("```json\n", example);
    ASSERT_NE(begin, std::string::npos);
    const auto end = doc.find("```\n", begin + 8);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(doc.substr(begin + 8, end - begin - 8),
              read(VISTREL_SOURCE_DIR "/examples/host_only.json"));
}

TEST_F(RunnerTest, FramesOptionAndRecordAllAndRecorderBlocks) {
    const std::string file = write(
        "all.json", pipeline(kClock + "," + kPair + R"(, {"name": "rec", "type": "Recorder"})",
                             R"("connections": [["clock.frame_out", "pt.trigger_in"],
                                                ["pt.value_out", "rec.pair_in"]],
                                "record": "all")"));
    const Result result = run_runner({"--frames", "3", file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, int> counts;
    for (const json& line : json_lines(result.out)) {
        ++counts[line.at("block").get<std::string>() + "." + line.at("port").get<std::string>()];
    }
    // "all" takes every output with a signature; the exposure is never published here.
    // The explicit recorder adds a second line for each pair.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"clock.frame_out", 3}, {"pt.value_out", 6}}));
}

// The runner's own dbus-daemon comes up for the run and goes with it.
TEST_F(RunnerTest, RunsOnAPrivateBus) {
    const std::string file =
        write("bus.json", pipeline(kClock, R"("bus": "private", "record": ["clock.frame_out"])"));
    const Result result = run_runner({file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json_lines(result.out).size(), 2u);
}

TEST_F(RunnerTest, StopsCleanlyOnSigterm) {
    const std::string file = write(
        "long.json",
        pipeline(
            R"({"name": "clock", "type": "FrameSource", "config": {"frames": 100000, "rate": 50}})",
            R"("record": ["clock.frame_out"])"));
    const Result result =
        run_runner({file}, [](pid_t pid, const std::string&) { kill(pid, SIGTERM); });
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(json_lines(result.out).size(), 1000u);
}

// The private bus daemon that dies mid-run is reaped while the run goes on, and its end is
// logged; it does not linger as a zombie until the runner exits.
TEST_F(RunnerTest, ABusDaemonThatDiesMidRunIsReapedAndLogged) {
    const std::string file = write(
        "long.json",
        pipeline(
            R"({"name": "clock", "type": "FrameSource", "config": {"frames": 100000, "rate": 50}})",
            R"("bus": "private", "record": ["clock.frame_out"])"));
    pid_t daemon = -1;
    bool reaped = false;
    bool runner_alive = false;
    const Result result = run_runner({file}, [&](pid_t pid, const std::string&) {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        children >> daemon;
        if (daemon > 0 && kill(daemon, SIGKILL) == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!reaped && std::chrono::steady_clock::now() < deadline) {
                reaped = !std::filesystem::exists("/proc/" + std::to_string(daemon));
                timespec pause{0, 5'000'000};
                nanosleep(&pause, nullptr);
            }
        }
        runner_alive = kill(pid, 0) == 0;
        kill(pid, SIGTERM);
    });
    ASSERT_GT(daemon, 0) << "the runner had no child";
    EXPECT_TRUE(reaped);
    EXPECT_TRUE(runner_alive);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("the private bus daemon (pid " + std::to_string(daemon) +
                              ") was killed by signal 9\n"),
              std::string::npos)
        << result.err;
}

// The client's faults: a burst answered in full, a client that hangs up with its call out
// (the next request connects anew), a slow reader, a call the service refuses, and a reader
// so slow that the end of the run has to cut its wait short.
TEST_F(RunnerTest, ApiClientBurstsHangUpsAndSlowReaders) {
    json demo = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    const std::string gain = "com.velk.ExposureInfo.GetGain";
    demo["api_client"]["requests"] = {
        {{"frame", 3}, {"object", "exposure_info"}, {"call", gain}, {"repeat", 2000}},
        {{"frame", 4}, {"object", "exposure_info"}, {"call", gain}, {"hang_up", true}},
        {{"frame", 5}, {"object", "exposure_info"}, {"call", gain}, {"slow_ms", 50}},
        {{"frame", 6}, {"object", "nothing_here"}, {"call", gain}},
        {{"frame", 7}, {"object", "exposure_info"}, {"call", gain}, {"slow_ms", 600000}},
    };
    demo["api_client"].erase("store");
    // Time for the burst to be answered before the later requests come due, even emulated.
    for (auto& block : demo["blocks"]) {
        if (block["type"] == "FrameSource") {
            block["config"]["frames"] = 90;
        }
    }
    const std::string file = write("client.json", demo.dump());
    const auto began = std::chrono::steady_clock::now();
    const Result result = vistrel_test::run_process(
        {"/usr/bin/env", "VISTREL_PSTORE_DIR=" + dir_.string(), VISTREL_RUN, file});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<json> answers;
    for (const json& line : json_lines(result.out)) {
        if (line.value("section", "") == "api_client") {
            answers.push_back(line);
        }
    }
    ASSERT_EQ(answers.size(), 5u) << result.out;
    EXPECT_EQ(answers[0].at("replies"), 2000) << answers[0];
    EXPECT_EQ(answers[0].at("error_replies"), 0) << answers[0];
    EXPECT_TRUE(answers[0].contains("answer")) << answers[0];
    EXPECT_EQ(answers[1].at("error").at("message"), "hung up before the answer") << answers[1];
    EXPECT_TRUE(answers[2].contains("answer")) << answers[2];
    EXPECT_EQ(answers[3].at("error").at("name"), "org.freedesktop.DBus.Error.UnknownObject")
        << answers[3];
}

TEST_F(RunnerTest, HelpAndListBlocks) {
    const Result help = run_runner({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: vistrel-run"), std::string::npos);

    Vistrel::runtime::Registry registry;
    registry.load_plugin(VISTREL_PLUGIN_PATH);
    std::string expected;
    for (const auto& name : registry.type_names()) {
        expected += name + "\n";
    }
    const Result list = run_runner({"--list-blocks", VISTREL_PLUGIN_PATH});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, expected);
}

}  // namespace

namespace {

// Recorded lines are the JSON library's compact text of their own value, byte for byte:
// written straight from the records, they read as the library would have printed them.
TEST_F(RunnerTest, RecordedLinesOfEveryExampleAreTheJsonLibrarysText) {
    std::size_t examples = 0;
    for (const auto& file : std::filesystem::directory_iterator(VISTREL_SOURCE_DIR "/examples")) {
        if (file.path().extension() != ".json") {
            continue;
        }
        ++examples;
        const Result result = run_runner({file.path().string()});
        ASSERT_EQ(result.status, 0) << file.path() << result.err;
        std::size_t recorded = 0;
        std::size_t from = 0;
        while (from < result.out.size()) {
            const std::size_t end = result.out.find('\n', from);
            ASSERT_NE(end, std::string::npos) << "unterminated last line in " << file.path();
            const std::string line = result.out.substr(from, end - from);
            from = end + 1;
            const auto parsed = nlohmann::ordered_json::parse(line);
            if (!parsed.contains("port")) {
                continue;  // facts, section read-backs
            }
            ++recorded;
            EXPECT_EQ(parsed.dump(-1, ' ', false, json::error_handler_t::replace), line)
                << file.path();
        }
        EXPECT_GT(recorded, 0u) << file.path();
    }
    EXPECT_GE(examples, 4u);
}

}  // namespace

namespace {

// --check wires and sets up every block (a fault there is one line and status 2) and runs
// nothing; the blocks it names are the ones --stats names.
TEST_F(RunnerTest, CheckSetsUpEveryBlockAndRunsNoFrame) {
    auto file_with = [&](const std::string& throw_in) {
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
    EXPECT_EQ(run_runner({file_with("start")}).status, 2);

    const Result stats = run_runner({"--stats", file_with("")});
    ASSERT_EQ(stats.status, 0) << stats.err;
    std::vector<std::string> named;
    for (std::size_t at = stats.err.find("stats: block \""); at != std::string::npos;
         at = stats.err.find("stats: block \"", at + 1)) {
        const std::size_t begin = at + 14;
        named.push_back(stats.err.substr(begin, stats.err.find('"', begin) - begin));
    }
    EXPECT_THAT(named, testing::UnorderedElementsAre("clock", "v", "pair/pair.a", "pair/pair.b",
                                                     "tail", "record"));

    const Result setup = run_runner({"--check", file_with("setup")});
    EXPECT_EQ(setup.status, 2);
    EXPECT_EQ(setup.out, "");
    EXPECT_EQ(setup.err, "vistrel-run: setup: toy setup failure\n");

    const Result refused = run_runner({"--check", "--trace", "t.json", file_with("")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--check runs no frame"), std::string::npos) << refused.err;
}

TEST_F(RunnerTest, VersionIsTheProjectsAndThePluginApiLevel) {
    const Result result = run_runner({"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "vistrel-run " VISTREL_VERSION "\nplug-in API level " +
                              std::to_string(Vistrel::kPluginApiLevel) + "\n");
}

// Lost records are a failed run with the reason; a pipe closed early still ends it by
// SIGPIPE, as it always did.
TEST_F(RunnerTest, RecordsThatCannotBeWrittenEndTheRunWithStatusOne) {
    // Unpaced and practically endless: only the failed write ends it in time.
    const std::string endless = write(
        "endless.json",
        pipeline(R"({"name": "clock", "type": "FrameSource", "config": {"frames": 1000000000}})",
                 R"("record": ["clock.frame_out"])"));
    struct Case {
        const char* what;
        std::string redirect;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"full device", "> /dev/full", "No space left on device"},
        {"closed", ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = vistrel_test::run_process(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" " + c.redirect, VISTREL_RUN, endless});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "vistrel-run: records could not be written: " + c.message + "\n");
    }
    const Result piped = vistrel_test::run_process(
        {"/bin/bash", "-c", "\"$0\" \"$1\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}",
         VISTREL_RUN, endless});
    EXPECT_FALSE(piped.timed_out);
    EXPECT_EQ(piped.status, 128 + SIGPIPE);
    EXPECT_EQ(piped.err, "");
}

}  // namespace

namespace {

// --trace-limit keeps the latest events that fit in so many MiB; the run says how many went,
// on standard error and in the file. Kept and dropped events are all that --stats counted.
TEST_F(RunnerTest, TraceLimitKeepsTheLastEventsAndSaysSo) {
    const std::string file = write("long.json", R"({"plugins": [], "blocks": [
        {"name": "clock", "type": "FrameSource", "config": {"frames": 20000}},
        {"name": "v", "type": "ValueSource",
         "config": {"datatype": "/prefix/well-known.i/int", "value": 1}}],
        "connections": [["clock.frame_out", "v.trigger_in"]], "record": ["v.value_out"]})");
    const std::string trace_file = (dir_ / "trace.json").string();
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

        std::uint64_t counted = 0;
        std::istringstream lines(result.err);
        std::string line;
        std::string dropped_line;
        while (std::getline(lines, line)) {
            if (line.rfind("vistrel-run: stats: block \"", 0) == 0) {
                counted += std::stoull(line.substr(line.find("\": ") + 3));
            } else if (line.rfind("vistrel-run: stats: the loop ran ", 0) == 0) {
                const auto bus = line.find(" bus dispatches");
                const auto timers = line.find(" timers ");
                counted += std::stoull(line.substr(line.rfind(' ', bus - 1) + 1));
                counted += std::stoull(line.substr(line.rfind(' ', timers - 1) + 1));
            } else if (line.rfind("vistrel-run: stats: signals dropped ", 0) != 0) {
                dropped_line = line;
            }
        }
        std::uint64_t kept = 0;
        for (const json& event : trace.at("traceEvents")) {
            kept += event.at("ph") == "X" ? 1 : 0;
        }
        if (!c.drops) {
            EXPECT_EQ(dropped_line, "");
            EXPECT_FALSE(trace.contains("otherData"));
            EXPECT_EQ(kept, counted);
            continue;
        }
        EXPECT_LE(std::filesystem::file_size(trace_file), (1u << 20) + 1024);
        const std::uint64_t dropped = trace.at("otherData").at("dropped_events");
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
                EXPECT_EQ(event.at("ts"), trace.at("traceEvents").at(0).at("ts"));
            }
        }
        EXPECT_EQ(markers, 1u);
    }
    const Result bad = run_runner({"--trace-limit", "-1", "--trace", trace_file, file});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--trace-limit needs an integer from 0 to 1048576"), std::string::npos)
        << bad.err;
}

}  // namespace

namespace {

// Mistakes that leave a run quiet are said at level 2: a block that can never run, a
// --plugin that nothing loads, section events after the last frame.
TEST_F(RunnerTest, SilentMistakesAreWarned) {
    const std::string plugin = R"("plugins": [")" VISTREL_PLUGIN_PATH R"("])";
    const std::string clock =
        R"({"name": "clock", "type": "FrameSource", "config": {"frames": 3}})";
    const std::string fov = R"({"name": "fov", "type": "FovReader"})";
    const std::string cache =
        R"("datacache": {"caches": [{"name": "optics", "signature": "ffiii"}])";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> args;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"trigger not connected",
         "{" + plugin + R"(, "blocks": [)" + clock + "," + fov + "], " + cache + "}}",
         {},
         "[2] vistrel-run: block \"fov\": input \"timestamp_in\" is not connected, so the block "
         "never runs\n"},
        {"trigger connected",
         "{" + plugin + R"(, "blocks": [)" + clock + "," + fov + "], " + cache +
             R"(}, "connections": [["clock.frame_out", "fov.timestamp_in"]]})",
         {},
         ""},
        {"--plugin for a file without plug-ins",
         pipeline(clock),
         {"--plugin", "libdata-external.so"},
         "[2] vistrel-run: --plugin libdata-external.so is not used: the file's \"plugins\" is "
         "empty, so no plug-in is loaded\n"},
        {"--plugin for a file with its own",
         "{" + plugin + R"(, "blocks": [)" + clock + "]}",
         {"--plugin", "other.so"},
         "[2] vistrel-run: --plugin other.so is not used: the file names its own \"plugins\"\n"},
        {"section events after the last frame",
         pipeline(clock, R"("datacache": {"caches": [{"name": "c", "signature": "i"}],
                  "records": [{"cache": "c", "frame": 2, "value": 1},
                              {"cache": "c", "frame": 9, "value": 1},
                              {"cache": "c", "frame": 5, "value": 1}]})"),
         {},
         "[2] vistrel-run: section \"datacache\": 2 events from frame 5 on never happened (the "
         "last frame was 2)\n"},
        {"every section event reached",
         pipeline(clock, R"("datacache": {"caches": [
                  {"name": "c", "signature": "i"}], "records": [{"cache": "c", "frame": 2,
                  "value": 1}]})"),
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.push_back(write("quiet.json", c.text));
        const Result result = run_runner(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.warning);
        args.insert(args.begin(), {"--log-level", "1"});
        EXPECT_EQ(run_runner(args).err, "");
    }
}

}  // namespace
