// The built vistrel-run's --trace to a binary file (".perfetto-trace"), read back by the
// tests' own decoder: every run of the demo pipeline is in it, named after its block, with
// its trigger, in the order of their times, as many as --stats counts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "perfetto_trace.h"
#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;
namespace pf = vistrel_test::perfetto;

TEST_F(RunnerTest, ABinaryTraceHoldsEveryRunWithItsTrigger) {
    for (const std::string extension : {".perfetto-trace", ".pftrace"}) {
        SCOPED_TRACE(extension);
        const std::string trace_file = (dir_ / ("trace" + extension)).string();
        const Result result = run_runner(
            {"--stats", "--trace", trace_file, VISTREL_SOURCE_DIR "/examples/demo.json"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::ifstream in(trace_file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        ASSERT_NE(bytes.str().rfind("{", 0), 0u) << "written as JSON";
        pf::Trace trace;
        ASSERT_NO_THROW(trace = pf::read(bytes.str()));
        EXPECT_EQ(trace.process_name, "vistrel-run");
        EXPECT_EQ(trace.thread_name, "loop");

        const std::set<std::string> triggers = {"input", "fd port", "event port", "request"};
        std::map<std::string, std::uint64_t> traced;
        std::uint64_t last_begin = 0;
        for (const pf::Slice& s : trace.slices) {
            EXPECT_GE(s.begin_ns, last_begin) << s.name;
            EXPECT_GE(s.end_ns, s.begin_ns) << s.name;
            last_begin = s.begin_ns;
            if (s.category != "block") {
                EXPECT_TRUE(s.category == "bus" || s.category == "timer") << s.category;
                continue;
            }
            ++traced[s.name];
            // One cause or several joined by "+", each a known one.
            std::istringstream causes(s.args.at("trigger"));
            std::string cause;
            while (std::getline(causes, cause, '+')) {
                EXPECT_EQ(triggers.count(cause), 1u) << s.name << ": " << s.args.at("trigger");
            }
        }
        std::map<std::string, std::uint64_t> counted;
        std::istringstream lines(result.err);
        std::string line;
        const std::string head = "vistrel-run: stats: block \"";
        while (std::getline(lines, line)) {
            if (line.rfind(head, 0) == 0) {
                const auto quote = line.find('"', head.size());
                counted[line.substr(head.size(), quote - head.size())] =
                    std::stoull(line.substr(quote + 3));
            }
        }
        EXPECT_EQ(traced, counted) << result.err;
        // Fourteen frames: the clock ran for each.
        EXPECT_GE(counted["clock"], 14u);
    }
}

}  // namespace
