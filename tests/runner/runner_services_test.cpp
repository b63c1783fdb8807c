// The built vistrel-run with what is around it: its private bus and that bus's daemon, the
// persistent store, the API client's faults, and SIGTERM.

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace vistrel_test::runner;

// The runner's own dbus-daemon comes up for the run and goes with it.
TEST_F(RunnerTest, RunsOnAPrivateBus) {
    const std::string file =
        write("bus.json", pipeline(kClock, R"("bus": "private", "record": ["clock.frame_out"])"));
    const Result result = run_runner({file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json_lines(result.out).size(), 2u);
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

}  // namespace
