// What the built vistrel-run's messages and warnings say: the names that were meant, one
// line each, and the mistakes that would leave a run quiet.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

// What a message says for the common slips: the type a value was written as, the range the
// key itself has, the names that were meant; every quoted input escaped so that the
// message stays one line, and the runner's own lines named for it.
TEST_F(RunnerTest, MessagesNameWhatWasMeantAndStayOneLine) {
    // A case pairs a pipeline text with a piece of the stderr it must produce and the exit status.
    // Refused input ends with 2, so that is the default; cases where the run goes ahead and merely
    // logs give 0. Members are filled by position, so a case that sets env has to write out its
    // status first, as the two VISTREL_PLUGIN cases do.
    struct Case {
        const char* what;
        std::string text;
        // Looked up anywhere in stderr, so it may start and stop in the middle of a message.
        // Fragments that break off after "(known: " or "(its inputs: " leave the names listed
        // there free to change.
        std::string fragment;
        int status = 2;
        std::vector<std::string> env = {};  // NAME=VALUE for the runner
    };
    // The port and block name cases need both ends of the connection to exist, so that the one
    // misspelt name is all there is to object to.
    const std::string pair_and_clock = kClock + "," + kPair;
    // Columns count from 1 and point at the trailing comma, not at the bracket after it. In the
    // third line of the object case the comma is character 15; in the array case two spaces and
    // the 65 characters of kClock put it at 68, so a kClock of another length moves that number.
    // Escapes inside raw strings are JSON's: the runner decodes them to real control characters
    // and must escape them again, which the doubled backslashes in the fragments expect. The "zzz"
    // fragment ends in a newline straight after the name, which shows that no suggestion follows.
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
        // The runner is started through env, which applies NAME=VALUE arguments in order until it
        // meets the command. Setting VISTREL_PLUGIN_DIR here keeps a value from the tester's own
        // shell out of the messages. The case's variables must therefore go in before VISTREL_RUN,
        // and the pipeline file after it.
        std::vector<std::string> argv{"/usr/bin/env", "VISTREL_PLUGIN_DIR="};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.push_back(VISTREL_RUN);
        // The cases share one file name, and some fragments contain "bad.json: ", so renaming it
        // here means changing those too.
        argv.push_back(write("bad.json", c.text));
        const Result result = vistrel_test::run_process(argv);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, with the trace
        // above telling which case it was.
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
        std::istringstream lines(result.err);
        std::size_t count = 0;
        // The count goes up in the loop header, once for a line that was read, so it equals the
        // number of lines when the loop ends. The prefix to expect depends on the status:
        // "vistrel-run: " for a refusal, a bracketed level such as "[2]" for a log line.
        for (std::string line; std::getline(lines, line); ++count) {
            // Refused with one line; otherwise log lines, none of them unnamed.
            EXPECT_TRUE(c.status == 2
                            ? line.rfind("vistrel-run: ", 0) == 0
                            : line.rfind("[", 0) == 0 && line.find("] -:") == std::string::npos)
                << line;
        }
        // With no lines at all the loop above would have checked nothing.
        EXPECT_GE(count, 1u);
        // A run that goes ahead may log several lines, as the case with log_level 3 is free to do,
        // so the exact count is asked of refusals alone.
        if (c.status == 2) {
            EXPECT_EQ(count, 1u) << result.err;
        }
    }

    // Every folder a bare plug-in name was looked for in is named once.
    const Result missing = run_runner({write("missing.json", R"({"plugins": ["libnothing.so"],
        "blocks": [{"name": "c", "type": "FrameSource"}]})")});
    // The list of folders sits between these two markers, so a rewording of either in the runner's
    // message has to be followed here.
    const auto from = missing.err.find("(looked in ");
    const auto to = missing.err.find("; set VISTREL_PLUGIN_DIR");
    // Stops the test here, since the substring below would be cut at meaningless offsets if a
    // marker were not found.
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << missing.err;
    std::vector<std::string> folders;
    // "(looked in " is 11 characters long. With from at 50 and to at 90, the list starts at 61 and
    // is 90 - 50 - 11 = 29 characters long.
    std::istringstream list(missing.err.substr(from + 11, to - from - 11));
    // Splits at the commas; the blank that follows a comma stays at the front of the next piece
    // and is dropped below.
    for (std::string folder; std::getline(list, folder, ',');) {
        // Normalising makes two spellings of one folder equal, for example "/usr/lib/../share" and
        // "/usr/share". It works on the text alone, so folders that do not exist can be compared
        // as well.
        folders.push_back(std::filesystem::path(folder.substr(folder.find_first_not_of(' ')))
                              .lexically_normal()
                              .string());
    }
    // A list of one folder could not contain a repeat, so the check below would prove nothing.
    EXPECT_GE(folders.size(), 2u) << missing.err;
    // adjacent_find compares neighbours only, so equal folders have to be brought together first.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(std::adjacent_find(folders.begin(), folders.end()), folders.end()) << missing.err;
}

// A misspelt key leaves the block on its default; the run says so at level 2. A key that a
// superblock's child read from a copy of the superblock's configuration counts as read.
TEST_F(RunnerTest, ConfigurationKeysNoBlockReadAreReported) {
    // TOY_PLUGIN is a string literal that the compiler joins with the raw strings on either side.
    // Both blocks mix a key that is read with one that is not: "frames" and "frame" for the clock,
    // "throw_in" and "chanel" for the wrapper. Swapping or dropping one loses either the warning
    // or the proof that a read key stays unmentioned.
    const std::string file = write("unused.json", R"({
        "plugins": [")" TOY_PLUGIN R"("],
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1, "frame": 3}},
            {"name": "wrap", "type": "Wrapper", "config": {"throw_in": "none", "chanel": 1}}
        ]})");
    // Unread keys are no reason to refuse the file: the run must still end with 0.
    const Result result = run_runner({file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("[2] vistrel-run: block \"clock\": configuration key \"frame\" "
                              "is not used; did you mean \"frames\"? (FrameSource reads: frames, "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("block \"wrap\": configuration key \"chanel\" is not used"),
              std::string::npos)
        << result.err;
    // The quotes matter in this search. The warning about "frame" also contains "frames", as the
    // suggestion and in the list of keys, but never directly followed by "is not used", so it does
    // not match.
    EXPECT_EQ(result.err.find("\"frames\" is not used"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\"throw_in\" is not used"), std::string::npos) << result.err;

    // Below level 2 nothing is said.
    const Result quiet = run_runner({"--log-level", "1", file});
    // The comparison is with the whole of stderr, so any other line at level 1 or lower would fail
    // here too.
    EXPECT_EQ(quiet.err, "");
}

// Mistakes that leave a run quiet are said at level 2: a block that can never run, a
// --plugin that nothing loads, section events after the last frame.
TEST_F(RunnerTest, SilentMistakesAreWarned) {
    // A bare JSON member without the enclosing braces; the cases put it first in the object they
    // build.
    const std::string plugin = R"("plugins": [")" VISTREL_PLUGIN_PATH R"("])";
    // Three frames, numbered 0 to 2. The section event cases depend on 2 being the last one.
    const std::string clock =
        R"({"name": "clock", "type": "FrameSource", "config": {"frames": 3}})";
    const std::string fov = R"({"name": "fov", "type": "FovReader"})";
    // Left open on purpose: the brace that closes "datacache" is missing, and the cases add it,
    // with "}}" when the whole file ends there or with "}, " when "connections" follows.
    const std::string cache =
        R"("datacache": {"caches": [{"name": "optics", "signature": "ffiii"}])";
    // Here the warning is the complete stderr with its newline, not a fragment, and the run itself
    // has to succeed.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> args;
        std::string warning;  // empty: none
    };
    // Quiet counterparts differ from the warned cases in the detail that matters: the connection
    // made, or an event within reach. In the late event case the records are at frames 2, 9 and 5
    // and the last frame is 2, so two are left over, and the message names the earliest of them,
    // 5, although 9 is written first.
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
        // A copy, because the case is const and the file and further options are added to it.
        std::vector<std::string> args = c.args;
        args.push_back(write("quiet.json", c.text));
        const Result result = run_runner(args);
        ASSERT_EQ(result.status, 0) << result.err;
        // Equality also catches a second, unexpected warning, and for an empty warning it demands
        // silence.
        EXPECT_EQ(result.err, c.warning);
        // Options go in front, giving for example --log-level 1 --plugin other.so and then the
        // file. The second run reads the same file, so the log level is the one thing that
        // differs.
        args.insert(args.begin(), {"--log-level", "1"});
        EXPECT_EQ(run_runner(args).err, "");
    }
}

}  // namespace
