// The runner's edges: output files that are not files, an option that does nothing, numbers
// with spaces, what a failed output write leaves said, and what a child starts with.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace vistrel_test::runner {
namespace {

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A FIFO with no reader would hold the run for ever; a folder or device is no file. Each is
// refused at once, with one line, before anything is built; "-" still means standard output.
TEST_F(RunnerTest, OutputFilesRefuseATargetThatIsNotARegularFile) {
    const std::string file = write("p.json", pipeline(kClock));
    const std::filesystem::path fifo = dir_ / "fifo.gv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir_ / "folder.gv");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--trace", fifo.string()},
         "vistrel-run: --trace: " + fifo.string() +
             " is a FIFO, not a regular file; give a file name or - for standard output\n"},
        {{"--graph", fifo.string()}, "vistrel-run: --graph: " + fifo.string() + " is a FIFO"},
        {{"--graph", (dir_ / "folder.gv").string()}, " is a folder, not a regular file"},
        {{"--trace", "/dev/null"}, "vistrel-run: --trace: /dev/null is a device"},
        {{"--report", fifo.string()},
         "vistrel-run: --report: " + fifo.string() +
             " is a FIFO, not a regular file; give a file name\n"},
        {{"--report", "-"}, "vistrel-run: --report needs a file name (see --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.push_back(file);
        const auto began = std::chrono::steady_clock::now();
        const Result r = run_runner(args, nullptr, std::chrono::seconds(20));
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Result dash = run_runner({"--graph", "-", file});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out.rfind("digraph", 0), 0u) << dash.out;
}

TEST_F(RunnerTest, TraceLimitWithoutTraceIsSaid) {
    const std::string file = write("p.json", pipeline(kClock));
    const Result alone = run_runner({"--trace-limit", "5", file});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err,
              "[2] vistrel-run: --trace-limit 5 is not used: it bounds the --trace file, and "
              "none is given\n");
    const Result with = run_runner(
        {"--trace-limit", "5", "--trace", (dir_ / "t.json").string(), "--frames", "1", file});
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.err, "");
}

// One reading of a number for every option: digits (a minus at most), nothing around them.
TEST_F(RunnerTest, NumbersWithAnythingAroundThemAreRefusedAlike) {
    const std::string file = write("p.json", pipeline(kClock));
    for (const std::string option : {"--frames", "--log-level", "--trace-limit"}) {
        for (const std::string text : {" 1", "1 ", "\t1", "1\n", "+ 1", "1x", "0x1", ""}) {
            SCOPED_TRACE(option + " \"" + text + "\"");
            const Result r = run_runner({option, text, file});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("vistrel-run: " + option + " needs an integer from "),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(lines(r.err), 1u) << r.err;
        }
        const Result good = run_runner({option, "1", file});
        EXPECT_EQ(good.status, 0) << option << ": " << good.err;
    }
}

// Standard output full from the first record: the run ends there, and the one line says so;
// the sections' events after that frame were never run to, so nothing calls them missed.
TEST_F(RunnerTest, AFailedOutputWriteIsTheOnlyThingSaid) {
    const TempDir store("vistrel-runner-store");
    const Result r = run_process({"/usr/bin/env", "VISTREL_PSTORE_DIR=" + store.path().string(),
                                  "/bin/sh", "-c", "exec \"$0\" \"$1\" > /dev/full", VISTREL_RUN,
                                  VISTREL_SOURCE_DIR "/examples/demo.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "vistrel-run: records could not be written: No space left on device\n");
}

// dot is handed the graph and its output file, and nothing else of the runner's: the
// plug-in's blocks hold descriptors (the datacache nodes) that are not close-on-exec.
TEST_F(RunnerTest, DotStartsWithItsStandardDescriptorsAlone) {
    const std::filesystem::path dot = dir_ / "dot";
    const std::filesystem::path seen = dir_ / "seen";
    std::ofstream(dot) << "#!/bin/sh\n"
                          "if [ \"$1\" = \"-T?\" ]; then\n"
                          "    echo 'Format: \"?\" not recognized. Use one of: svg' >&2; exit 1\n"
                          "fi\n"
                          "exec ls /proc/self/fd > '"
                       << seen.string() << "'\n";
    std::filesystem::permissions(dot, std::filesystem::perms::owner_all);
    const TempDir store("vistrel-runner-store");
    const Result r =
        run_process({"/usr/bin/env", "VISTREL_DOT=" + dot.string(),
                     "VISTREL_PSTORE_DIR=" + store.path().string(), VISTREL_RUN, "--graph",
                     (dir_ / "g.svg").string(), VISTREL_SOURCE_DIR "/examples/demo.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(seen);
    std::vector<int> fds;
    for (int fd = 0; in >> fd;) {
        fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    // ls's own: its three, and the folder it lists.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vistrel_test::runner
