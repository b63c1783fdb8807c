// The runner on examples/auto_rotation.json: the positioning section serves the value on
// the runner's private bus and AutoRotationMonitor follows it, ignoring the forged change.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/autorot-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    RunResult run(const std::string& pipeline) {
        const auto out = dir_ / "out";
        const auto err = dir_ / "err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> args = {VISTREL_RUN, pipeline};
        std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
        pid_t pid = -1;
        RunResult result;
        const int spawned = posix_spawn(&pid, VISTREL_RUN, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        result.out = slurp(out);
        result.err = slurp(err);
        return result;
    }

    std::string write(const std::string& name, const json& pipeline) {
        const auto file = dir_ / name;
        std::ofstream(file) << pipeline.dump(2);
        return file.string();
    }

    std::filesystem::path dir_;
};

TEST_F(RunnerTest, ExampleFollowsTheServiceAndIgnoresTheForgery) {
    const RunResult r = run(VISTREL_SOURCE_DIR "/examples/auto_rotation.json");
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<int> published;
    bool facts = false;
    bool section = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line);
        if (j.value("port", "") == "auto_rotation_out") {
            published.push_back(j.at("value").get<int>());
        } else if (j.value("block", "") == "rotation" && j.contains("facts")) {
            facts = true;
            EXPECT_EQ(j.at("facts"), json({{"AutoRotation", 0}}));
        } else if (j.value("section", "") == "positioning") {
            section = true;
            EXPECT_EQ(j.at("values"), json({{"0", 180}}));
        }
    }
    EXPECT_TRUE(facts) << r.out;
    EXPECT_TRUE(section) << r.out;
    // The value set at construction, then what process() publishes after each change.
    EXPECT_EQ(published, (std::vector<int>{0, 90, 180})) << r.out;
}

TEST_F(RunnerTest, SectionInputFaultsStopTheRun) {
    const json blocks = json::array(
        {json{{"name", "clock"}, {"type", "FrameSource"}, {"config", {{"frames", 1}}}}});
    struct Case {
        const char* name;
        json file;
        const char* message;
    } cases[] = {
        {"no bus", {{"positioning", json::object()}, {"blocks", blocks}}, "needs a bus"},
        {"misspelt key",
         {{"bus", "private"}, {"positioning", {{"chanels", {0}}}}, {"blocks", blocks}},
         "unknown key \"chanels\""},
        {"unserved channel",
         {{"bus", "private"},
          {"positioning", {{"changes", {{{"frame", 0}, {"value", 1}, {"channel", 4}}}}}},
          {"blocks", blocks}},
         "channel 4 is not served"},
        {"value too large",
         {{"bus", "private"}, {"positioning", {{"value", 4294967296LL}}}, {"blocks", blocks}},
         "\"value\": must be a 32-bit integer"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(write("p.json", c.file));
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    }
}

}  // namespace
