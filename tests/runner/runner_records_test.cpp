// The lines the built vistrel-run records on standard output: the examples' records, their
// text, and a run that cannot write them.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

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
