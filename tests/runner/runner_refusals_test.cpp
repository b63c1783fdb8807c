// Input the built vistrel-run refuses: one message line and exit status 2.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

// Runs the built runner once for each row of a table of bad inputs and checks that the refusal
// looks the same whatever went wrong. A row gives either pipeline text, which is saved to a file
// whose path becomes the last argument, or a command line used as it stands; some rows give both
// options and text. Each run must end with status 2 and print one line on stderr that starts with
// the runner's name, holds the row's fragment and stays short. The rows share no state but the
// file name, so their order does not matter.
TEST_F(RunnerTest, BadInputGetsOneMessageAndStatusTwo) {
    // Rows are filled by aggregate initialisation, so the order of these fields is the order of
    // the values in every row below. A field put in the middle would shift the values after it.
    struct Case {
        // Goes only into the failure trace, so it should tell its row apart from the others.
        const char* what;
        // Held as std::string because the bytes matter: the NUL row is built by adding '\0' to a
        // string, since a plain literal passed as a char pointer would end at that byte and lose
        // the "garbage" after it. As empty means that no file is written, a row cannot ask for a
        // pipeline file of zero length.
        std::string text;  // empty: use `args` as they are
        // Arguments that come before the pipeline path when there is text. With both this and the
        // text empty, as in "no pipeline", the runner starts with no argument at all.
        std::vector<std::string> args;
        // A part of the message, matched anywhere in it. Where the place of the fault counts, the
        // fragment includes it: "bad.json: " pins the file name, and a fragment that starts with
        // "vistrel-run: " also proves that nothing stands between the prefix and the section name.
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
        // A count below its range is refused whether or not JSON wrote it with a sign.
        {"client repeat of none",
         pipeline(kClock, R"("api_client": {"requests": [{"frame": 1, "object": "x",
                      "get": "a.b.C", "repeat": 0}]})"),
         {},
         "\"requests\"[0].\"repeat\": must be an integer from 1 to 100000"},
        {"section naming itself once",
         pipeline(kClock, R"("datacache": {"cachez": []})"),
         {},
         "vistrel-run: section \"datacache\": unknown key \"cachez\""},
        // Every section names the place of a fault in its arrays the same way.
        {"client requests not an array",
         pipeline(kClock, R"("api_client": {"requests": {}})"),
         {},
         "vistrel-run: section \"api_client\": \"requests\": must be an array"},
        {"client request without a frame",
         pipeline(kClock, R"("api_client": {"requests": [
                      {"frame": 1, "object": "x", "get": "a.b.C"}, {"frame": -1}]})"),
         {},
         "section \"api_client\": \"requests\"[1]: needs \"frame\": a frame index from 0"},
        {"client store entry not a file name",
         pipeline(kClock, R"("api_client": {"store": {"clear": ["a", "b/c"]}})"),
         {},
         "\"store\".\"clear\": an entry name is a non-empty file name"},
        {"positioning change without a frame",
         pipeline(kClock,
                  R"("positioning": {"changes": [{"frame": 1, "value": 2}, {"value": 1}]})"),
         {},
         "section \"positioning\": \"changes\"[1]: needs \"frame\": a frame index from 0"},
        {"optics correction data not an array",
         pipeline(kClock, R"("optics": {"correction_data": 3})"),
         {},
         "section \"optics\": \"correction_data\": must be an array of optics names"},
        {"optics move answer of an unknown kind",
         pipeline(kClock, R"("optics": {"move_answers": [{"kind": "error"}, {"kind": "x"}]})"),
         {},
         "\"move_answers\"[1].\"kind\": must be \"error\", \"ignore\" or \"accept\""},
        {"datacache channel not an integer",
         pipeline(kClock, R"("datacache": {"channels": [0, "x"]})"),
         {},
         "section \"datacache\": \"channels\"[1]: must be an integer"},
        {"datacache cache not an object",
         pipeline(kClock, R"("datacache": {"caches": [1]})"),
         {},
         "section \"datacache\": \"caches\"[0]: must be an object"},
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
        {"report where no file can be made",
         pipeline(kClock),
         {"--report", "/nonexistent/folder/run.html"},
         "--report: cannot write /nonexistent/folder/run.html: No such file or directory"},
        {"report without a name", pipeline(kClock), {"--report="}, "--report needs a file name"},
        {"report of a check",
         pipeline(kClock),
         {"--check", "--report", "r.html"},
         "--check runs no frame, so --trace, --stats and --report have nothing to show"},
    };
    // The checks inside are EXPECTs, so a row that fails does not stop the rows after it, and one
    // run of the test shows every message that changed.
    for (const auto& c : cases) {
        // All rows fail on the same few source lines, so without this label a failure would not
        // say which input caused it.
        SCOPED_TRACE(c.what);
        // A copy, because the table is const and the path of the written file may still have to be
        // added.
        std::vector<std::string> args = c.args;
        // Rows about a path or an option alone, such as "/dev/zero" or "--fast", skip this, so
        // that no valid or invalid file of ours gets in the way of the fault they are after.
        if (!c.text.empty()) {
            // The path goes last, after the row's options. For "report without a name" the command
            // line is "--report=" followed by the path, so the row also shows that the next
            // argument is not taken as the missing name. Each row uses the same file name, which
            // is why fragments can begin with "bad.json: ".
            args.push_back(write("bad.json", c.text));
        }
        // The run has to end by itself even where the input never does: /dev/zero gives no end of
        // file, so only the runner's size limit of 64 MiB stops the reading.
        const Result result = run_runner(args);
        // Exactly 2, not just any status other than 0, so a run that ends in some other failure
        // does not pass for a refusal.
        EXPECT_EQ(result.status, 2);
        // The whole message is printed on failure, since the fragment alone would not show how the
        // wording moved. Several fragments spell out complete lists, such as the runner's
        // top-level keys or the known block types, so adding a key or a host block means changing
        // the row as well.
        EXPECT_NE(result.err.find(c.fragment), std::string::npos) << result.err;
        // One message: a single line, from the runner.
        EXPECT_EQ(result.err.rfind("vistrel-run: ", 0), 0u) << result.err;
        // Together with the prefix check this rules out a second message and also a raw line break
        // quoted from the input. The "unprintable bytes" row has a newline in its text, and the
        // message must show it as <U+000A>; copied as it is, it would make the count 2. The size
        // limit below works the same way for length: the "megabyte key" row has a key of 1048576
        // letters, of which the message may quote only the beginning.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // A short excerpt of the input at most, however long what it quotes.
        EXPECT_LE(result.err.size(), 520u);
    }
}

}  // namespace
