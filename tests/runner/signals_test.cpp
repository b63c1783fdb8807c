// The runner as a child ended by signals at each stage, and by a closed standard output:
// afterwards the temporary folder holds nothing and no process of the run is left (its
// private bus daemon included).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"
#include "run_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using vistrel_test::ProcessResult;

// The children of a process's main thread.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; in >> child;) {
        out.push_back(child);
    }
    return out;
}

// Each case gets a fresh $TMPDIR, and every process of the run is ours to reap: orphans
// (the daemon of a runner that died) come to this process.
class RunnerSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        VISTREL_SKIP_UNDER_EMULATION("qemu-user answers prctl(PR_SET_CHILD_SUBREAPER) with EINVAL");
        dir_.emplace("vistrel-signals-test");
        tmp_ = *dir_ / "tmp";
        std::filesystem::create_directory(tmp_);
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        setenv("TMPDIR", tmp_.c_str(), 1);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // A SIGQUIT must not leave a core file in its place.
        rlimit none{0, 0};
        getrlimit(RLIMIT_CORE, &core_);
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override {
        if (!dir_) {
            return;  // skipped
        }
        setrlimit(RLIMIT_CORE, &core_);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        dir_.reset();
    }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = *dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    // Every descendant ended and reaped within a bounded time.
    static bool all_descendants_gone() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t r = waitpid(-1, &status, WNOHANG);
            if (r < 0 && errno == ECHILD) {
                return true;
            }
            if (r == 0) {
                poll(nullptr, 0, 10);
            }
        }
        return false;
    }

    void expect_nothing_left() {
        EXPECT_TRUE(all_descendants_gone());
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
            left += entry.path().filename().string() + " ";
        }
        EXPECT_EQ(left, "");
    }

    std::optional<vistrel_test::TempDir> dir_;
    std::filesystem::path tmp_;
    std::optional<std::string> old_tmpdir_;
    rlimit core_{};
};

// A run on a private bus that goes on until something ends it.
const std::string kLongRun = R"({"plugins": [], "bus": "private", "blocks": [
    {"name": "clock", "type": "FrameSource", "config": {"frames": 1000000, "rate": 50}}],
    "record": ["clock.frame_out"]})";

TEST_F(RunnerSignals, WhileRunningNothingIsLeft) {
    struct Case {
        int signo;
        int status;  // what the run ends with
    };
    // INT, TERM and HUP stop the run in order; QUIT keeps its own meaning.
    for (const Case c :
         {Case{SIGINT, 0}, Case{SIGTERM, 0}, Case{SIGHUP, 0}, Case{SIGQUIT, -SIGQUIT}}) {
        SCOPED_TRACE(strsignal(c.signo));
        const ProcessResult result =
            vistrel_test::run_process({VISTREL_RUN, write("long.json", kLongRun)},
                                      [&](pid_t pid, const std::string&) { kill(pid, c.signo); });
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status) << result.err;
        expect_nothing_left();
    }
}

// During set-up: the bus daemon is started but has not answered yet.
TEST_F(RunnerSignals, DuringSetUpNothingIsLeft) {
    const std::string started = (*dir_ / "daemon-started").string();
    const std::string daemon =
        write("slow-daemon", "#!/bin/sh\necho started > '" + started + "'\nexec sleep 60\n");
    std::filesystem::permissions(daemon, std::filesystem::perms::owner_all);
    const std::string file = write("long.json", kLongRun);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signo));
        std::filesystem::remove(started);
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            setenv("VISTREL_DBUS_DAEMON", daemon.c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(VISTREL_RUN, VISTREL_RUN, file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(started) && Clock::now() < deadline) {
            poll(nullptr, 0, 5);
        }
        EXPECT_TRUE(std::filesystem::exists(started));
        const auto sent = Clock::now();
        kill(runner, signo);
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        expect_nothing_left();
    }
}

// `vistrel-run ... | head -3`: the runner's standard output closes under it.
TEST_F(RunnerSignals, ClosedStandardOutputLeavesNothing) {
    const ProcessResult result = vistrel_test::run_process(
        {"/bin/sh", "-c", "\"$0\" \"$1\" | head -3", VISTREL_RUN, write("long.json", kLongRun)});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 3);
    expect_nothing_left();
}

// With the bus daemon stopped, a section that sends on the bus holds the loop for the bus
// time-out at most, and a SIGTERM meanwhile ends the run within the grace. Each bound is
// far from the time it tells apart: the bus time-out against sd-bus's own 25 s, and the
// grace against a bus time-out made long for that case.
TEST_F(RunnerSignals, StoppedBusDaemonHoldsTheRunNoLongerThanTheBusTimeOut) {
    const auto pipeline = [this](const std::string& name, int bus_timeout_ms) {
        return write(name, R"({"plugins": [], "bus": "private", "bus_timeout_ms": )" +
                               std::to_string(bus_timeout_ms) + R"(,
        "positioning": {"channels": [0], "value": 0, "changes": [{"frame": 10, "value": 90}]},
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1000000, "rate": 50}}],
        "record": ["clock.frame_out"]})");
    };
    constexpr int kLongBusTimeOutMs = 20'000;
    constexpr std::chrono::seconds kBound(12);
    for (const bool terminate : {true, false}) {
        SCOPED_TRACE(terminate ? "SIGTERM while waiting" : "left waiting");
        const std::string file =
            terminate ? pipeline("held.json", kLongBusTimeOutMs) : pipeline("rotation.json", 1500);
        int out[2];
        int err[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const pid_t runner = fork();
        ASSERT_GE(runner, 0);
        if (runner == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execl(VISTREL_RUN, VISTREL_RUN, file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        // Frames come every 20 ms; once they have stopped for 300 ms the section is waiting
        // on the stopped daemon.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::optional<Clock::time_point> stopped_daemon;
        std::optional<Clock::time_point> sent;
        for (bool open = true; open && Clock::now() < deadline;) {
            pollfd p{out[0], POLLIN, 0};
            const int ready = poll(&p, 1, 300);
            if (ready == 0 && stopped_daemon && !sent && terminate) {
                kill(runner, SIGTERM);
                sent = Clock::now();
                continue;
            }
            char buffer[4096];
            if (ready > 0 && read(out[0], buffer, sizeof buffer) <= 0) {
                open = false;
            } else if (ready > 0 && !stopped_daemon) {
                for (const pid_t child : children_of(runner)) {
                    kill(child, SIGSTOP);
                }
                stopped_daemon = Clock::now();
            }
        }
        close(out[0]);
        std::string message;
        char buffer[4096];
        for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
            message.append(buffer, static_cast<std::size_t>(n));
        }
        close(err[0]);
        int status = 0;
        ASSERT_EQ(waitpid(runner, &status, 0), runner);
        ASSERT_TRUE(stopped_daemon);
        if (terminate) {
            ASSERT_TRUE(sent);
            // Ended by the signal, long before the call's time-out would have.
            EXPECT_LT(Clock::now() - *sent, kBound);
        } else {
            // The frames before the change (10 at 50 a second) and one bus time-out.
            EXPECT_LT(Clock::now() - *stopped_daemon, kBound);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
            EXPECT_NE(message.find("section \"positioning\" at frame 10"), std::string::npos)
                << message;
        }
        expect_nothing_left();
    }
}

}  // namespace
