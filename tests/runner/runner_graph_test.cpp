// The built vistrel-run's --graph: the DOT text read back, a picture drawn through dot, and
// the demo's picture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

// The graph read back: leaf nodes with their ports, clusters, exported-port nodes, edges.
struct Dot {
    std::map<std::string, std::vector<std::string>> nodes;  // leaf: its port cells' texts
    // Names as read from the subgraph lines, with the "cluster_" prefix removed.
    std::vector<std::string> clusters;
    // Kept apart from the leaves; parse_dot tells them by their shape=cds attribute.
    std::vector<std::string> exported;
    std::vector<std::string> edges;  // "from -> to [label]" with ports as "node:port"
    // Every node definition (leaves and exported ports) and the innermost cluster it is in
    // ("" at the top), once per definition.
    std::multimap<std::string, std::string> placed;
};

// Reads DOT text laid out with one statement per line; it is not a general DOT parser. A line that
// starts with a quoted name is an edge or a node, and the others matter only when they open or
// close a cluster.
Dot parse_dot(const std::string& text) {
    Dot dot;
    std::istringstream lines(text);
    std::string line;
    // Expects `at` on the opening quote and leaves it just past the closing one, so calls can
    // follow each other along a line. A backslash is dropped and the character after it taken as
    // it stands, so an escaped quote does not end the name.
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
    // Reads a node name with an optional port: "v":"value_out" becomes v:value_out. It leaves `at`
    // after the whole end, where the caller looks for the arrow.
    auto end_at = [&](const std::string& s, std::size_t& at) {
        std::string end = unquote(s, at);
        if (at < s.size() && s[at] == ':') {
            ++at;
            end += ":" + unquote(s, at);
        }
        return end;
    };
    // Stack of the clusters enclosing the current line. Its back is the innermost, which is what
    // `placed` records.
    std::vector<std::string> open;
    while (std::getline(lines, line)) {
        std::size_t at = line.find_first_not_of(' ');
        // The npos test comes first because a blank line has no character to look at.
        if (at == std::string::npos || line[at] != '"') {
            if (line.find("subgraph \"cluster_") != std::string::npos) {
                std::size_t q = line.find('"');
                // The prefix "cluster_" is eight characters long, so "cluster_pair" gives "pair".
                dot.clusters.push_back(unquote(line, q).substr(8));
                open.push_back(dot.clusters.back());
            } else if (at != std::string::npos && line.substr(at) == "}" && !open.empty()) {
                // Reached only while a cluster is open, so the closing brace of the graph itself
                // pops nothing.
                open.pop_back();
            }
            continue;
        }
        const std::string first = end_at(line, at);
        // An arrow right after the first name makes the line an edge. Without one it defines a
        // node.
        if (line.compare(at, 4, " -> ") == 0) {
            at += 4;
            const std::string second = end_at(line, at);
            std::string label;
            if (const auto l = line.find("label=\"", at); l != std::string::npos) {
                // In label=" the opening quote is at offset 6, which is where unquote has to
                // start.
                std::size_t q = l + 6;
                label = unquote(line, q);
            }
            // An edge without a label ends in "[]", so the expected lists can tell it from a
            // labelled one.
            dot.edges.push_back(first + " -> " + second + " [" + label + "]");
        } else if (line.find("shape=cds", at) != std::string::npos) {
            dot.exported.push_back(first);
            // emplace on a multimap keeps a second definition of the same name, so duplicates stay
            // visible to the tests.
            dot.placed.emplace(first, open.empty() ? "" : open.back());
        } else {
            dot.placed.emplace(first, open.empty() ? "" : open.back());
            // Creates the entry even if no port cell follows, so a leaf without ports still counts
            // as a node.
            auto& ports = dot.nodes[first];
            for (std::size_t p = line.find("<td port=\""); p != std::string::npos;
                 p = line.find("<td port=\"", p + 1)) {
                // The cell's text runs from the end of its opening tag to the next </td>, so other
                // attributes after the port name do no harm. A cell holding "timer_fdport (fd)" is
                // kept with its suffix.
                const auto cell = line.find('>', p) + 1;
                ports.push_back(line.substr(cell, line.find("</td>", cell) - cell));
            }
        }
    }
    return dot;
}

// Checks the graph of a small pipeline piece by piece, then reuses its DOT text as the reference
// for drawing a picture, for writing to standard output and for the refusals.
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
    // The option and its path are joined by "=" here, while with_dot passes them as two arguments,
    // so both spellings are exercised.
    const Result result = run_runner({"--graph=" + out, file});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream in(out);
    const Dot dot = parse_dot(std::string(std::istreambuf_iterator<char>(in), {}));

    using testing::UnorderedElementsAre;
    using testing::UnorderedElementsAreArray;
    EXPECT_THAT(dot.clusters, UnorderedElementsAre("pair"));
    EXPECT_THAT(dot.exported,
                UnorderedElementsAre("pair/value_in", "pair/value_out", "pair/triggered_out"));
    // The superblock "pair" is missing from the leaves because it is a cluster; its children
    // appear under its name, as pair/pair.a and pair/pair.b. What the pipeline records shows up as
    // a leaf called "record" with one port per recorded output.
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
        // The map was passed by value, so sorting its lists leaves the parsed graph untouched.
        for (auto& [name, ports] : m) {
            std::sort(ports.begin(), ports.end());
        }
        return m;
    };
    EXPECT_EQ(sorted(dot.nodes), sorted(nodes));
    // A connection to a superblock stops at its exported port, and a separate edge leads on to the
    // child. From v to record that makes five edges: into pair/value_in, to pair.a, to pair.b, out
    // to pair/value_out, and on to record. The edges joining an exported port to a child carry no
    // label.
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
    // The script is started as a program, so it needs the execute permission. It answers the
    // format query with a list on standard error and status 1, copies its input to the output file
    // for svg, and fails with status 3 for the rest. So png is listed and yet cannot be drawn,
    // which the refusals below rely on.
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    // The useless PATH keeps an installed dot from being found, so VISTREL_DOT alone decides which
    // program draws. It is also why the script calls /bin/cat by its full path.
    auto with_dot = [&](const std::string& program, const std::string& target) {
        return vistrel_test::run_process({"/usr/bin/env", "PATH=/nonexistent",
                                          "VISTREL_DOT=" + program, VISTREL_RUN, "--graph", target,
                                          file});
    };
    // Read again because parsing used up the first stream. This text is the reference for both the
    // picture and standard output.
    std::ifstream dot_in(out);
    const std::string dot_text(std::istreambuf_iterator<char>(dot_in), {});
    const std::string svg = (dir_ / "pipeline.svg").string();
    const Result rendered = with_dot(fake, svg);
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    std::ifstream svg_in(svg);
    // The script copies its input unchanged, so equal files show that dot was fed the same text
    // that a .dot target receives.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(svg_in), {}), dot_text);

    // "-": the DOT text on standard output, before the records.
    const Result to_stdout = with_dot("", "-");
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out.substr(0, dot_text.size()), dot_text);
    // The search starts on the last character of the DOT text, because the line break that ends
    // the graph may be the very one the pattern begins with.
    EXPECT_NE(to_stdout.out.find("\n{\"frame\":0,", dot_text.size() - 1), std::string::npos);

    // One refusal: the value for VISTREL_DOT, the target asked for, and a fragment of the expected
    // message.
    struct Refused {
        std::string dot;
        std::string target;
        std::string message;
    };
    // The cases fail at different points: pdf is not among the listed formats, the second target
    // has no extension, png is listed but the drawing itself fails, and the last has no dot
    // program at all.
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
        // Plain names are moved into the case's folder, and the message expected for png spells
        // out that full path. Only x.png is passed as written.
        const std::string target = r.target.find('/') == std::string::npos && r.target != "x.png"
                                       ? (dir_ / r.target).string()
                                       : r.target;
        const Result refusal = with_dot(r.dot, target);
        EXPECT_EQ(refusal.status, 2);
        EXPECT_NE(refusal.err.find(r.message), std::string::npos) << refusal.err;
        // Exactly one line break means the refusal is a single line, even when it repeats dot's
        // own error text.
        EXPECT_EQ(std::count(refusal.err.begin(), refusal.err.end(), '\n'), 1) << refusal.err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "pipeline.pdf"));
    }
}

// Children of different superblocks may share a name: each is its own node, in its own
// cluster, with its own ports and edges; its label stays the short name.
TEST_F(RunnerTest, GraphKeepsChildrenOfOneNameInTheirOwnClusters) {
    // An empty child_prefix leaves the children named just "a" and "b", not "pair.a" and "pair.b",
    // so the two superblocks hold children with equal names.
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
    // Expected home of every node definition, "" being the top level. These three plus five on
    // either side make 13, and since a multimap keeps repeats, a node defined twice makes the
    // comparison fail.
    std::multimap<std::string, std::string> placed = {{"clock", ""}, {"v", ""}, {"record", ""}};
    // Sorted: inputs and outputs interleave row by row.
    const std::vector<std::string> leaf_ports = {"poke_trigger (event)", "side_in",  "side_out",
                                                 "triggered_out",        "value_in", "value_out"};
    // Sorts a copy, as the parsed graph is const. A missing node makes at() throw, which fails the
    // test.
    auto ports_of = [&](const std::string& node) {
        std::vector<std::string> ports = dot.nodes.at(node);
        std::sort(ports.begin(), ports.end());
        return ports;
    };
    // The edges between top-level blocks; the loop adds the ones inside the superblocks.
    std::vector<std::string> edges = {
        "clock:frame_out -> v:trigger_in [frame_timestamp]",
        "v:value_out -> left/value_in [int]",
        "left/value_out -> right/value_in [int]",
        "right/value_out -> record:right.value_out [int]",
    };
    // Both sides must look the same apart from their name, so any edge or port that strayed to the
    // other twin would show up as a difference.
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
        // Counted in the raw text, because parse_dot keeps the full names such as left/a and drops
        // the bold labels. Two hits for "a" mean one in either twin.
        std::size_t labels = 0;
        for (auto at = text.find("<b>" + child + "</b>"); at != std::string::npos;
             at = text.find("<b>" + child + "</b>", at + 1)) {
            ++labels;
        }
        EXPECT_EQ(labels, 2u) << child;
    }
}

// The README's picture is drawn from docs/demo.dot, which is what --graph makes of the demo.
// VISTREL_UPDATE_INVENTORY=1 rewrites it; then `dot -Tsvg docs/demo.dot -o docs/demo.svg`.
TEST_F(RunnerTest, DemoPictureIsWhatGraphMakes) {
    // --frames 0 asks for no frames, since only the graph is wanted, and VISTREL_PSTORE_DIR points
    // into the case's own folder.
    const std::string out = (dir_ / "demo.dot").string();
    const Result result = vistrel_test::run_process(
        {"/usr/bin/env", "VISTREL_PSTORE_DIR=" + dir_.string(), VISTREL_RUN, "--graph", out,
         "--frames", "0", VISTREL_SOURCE_DIR "/examples/demo.json"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream made(out);
    const std::string dot(std::istreambuf_iterator<char>(made), {});
    // Every block once; both superblocks' "opticsd_inbound" in their own clusters.
    const Dot parsed = parse_dot(dot);
    // A name defined twice has two entries in the multimap, so its count would be 2.
    for (const auto& [node, cluster] : parsed.placed) {
        EXPECT_EQ(parsed.placed.count(node), 1u) << node;
    }
    for (const auto& [node, cluster] : std::vector<std::pair<std::string, std::string>>{
             {"optics/opticsd_inbound", "optics"},
             {"optics/opticsd_outbound", "optics"},
             {"optics_inject/opticsd_inbound", "optics_inject"},
             {"clock", ""}}) {
        const auto found = parsed.placed.find(node);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(found, parsed.placed.end()) << node;
        EXPECT_EQ(found->second, cluster) << node;
    }
    EXPECT_NE(std::find(parsed.edges.begin(), parsed.edges.end(),
                        "optics/opticsd_inbound:reset_done_out -> "
                        "optics/opticsd_outbound:optics_reset_done_in [bool]"),
              parsed.edges.end());
    const std::filesystem::path committed = VISTREL_SOURCE_DIR "/docs/demo.dot";
    // getenv gives null when the variable is unset, so that is tested before the first character
    // is read. Only that character counts.
    if (const char* update = std::getenv("VISTREL_UPDATE_INVENTORY"); update && *update == '1') {
        // Written before the file is read below, so an updating run compares against the new text.
        // The unnamed stream closes at the end of the statement, which puts the text on disk in
        // time.
        std::ofstream(committed) << dot;
    }
    std::ifstream in(committed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), dot)
        << "docs/demo.dot is out of date; rerun with VISTREL_UPDATE_INVENTORY=1, then "
           "dot -Tsvg docs/demo.dot -o docs/demo.svg";
}

}  // namespace
