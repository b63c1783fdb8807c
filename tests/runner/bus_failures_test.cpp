// The runner against a bus daemon that stops or dies under it: a stopped daemon during
// set-up ends the run within a bus time-out or two with one line naming the block and the
// call; a dead one is said once, not on every frame; a stop signal that interrupts a call
// waiting on it ends the run by that signal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"
#include "run_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t child = 0; in >> child;) {
        out.push_back(child);
    }
    return out;
}

struct RunnerRun {
    int status = 0;  // wait status
    std::string out;
    std::string err;
    Clock::duration after_act{};  // from the act to the end
};

// Runs the runner on `file`; `act` sees its pid, its standard error and output so far each
// time either grows, and returns true once it has acted; `quiet` (optional) is called when
// standard output has been silent for 300 ms. Bounded by 60 s.
RunnerRun run_runner(
    const std::vector<std::string>& args,
    const std::function<bool(pid_t, const std::string& out, const std::string& err)>& act,
    const std::function<bool(pid_t)>& quiet = nullptr) {
    int out[2];
    int err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_text = {VISTREL_RUN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t runner = fork();
    if (runner == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    RunnerRun run;
    bool acted = false;
    Clock::time_point act_time{};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int open = 2;
    while (open > 0 && Clock::now() < deadline) {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        const int ready = poll(p, 2, 300);
        if (ready == 0 && !acted && quiet && quiet(runner)) {
            acted = true;
            act_time = Clock::now();
        }
        for (int k = 0; k < 2; ++k) {
            if ((p[k].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(p[k].fd, buffer, sizeof buffer);
            if (n <= 0) {
                p[k].fd = -1;
                close(k == 0 ? out[0] : err[0]);
                (k == 0 ? out[0] : err[0]) = -1;
                --open;
                continue;
            }
            (k == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            if (!acted && act && act(runner, run.out, run.err)) {
                acted = true;
                act_time = Clock::now();
            }
        }
        if (out[0] < 0 && err[0] < 0) {
            break;
        }
    }
    if (Clock::now() >= deadline) {
        kill(runner, SIGKILL);
        ADD_FAILURE() << "the runner did not end within 60 s";
    }
    for (int fd : {out[0], err[0]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_EQ(waitpid(runner, &run.status, 0), runner);
    run.after_act = Clock::now() - act_time;
    EXPECT_TRUE(acted);
    return run;
}

void signal_children(pid_t runner, int signo) {
    for (const pid_t child : children_of(runner)) {
        kill(child, signo);
    }
}

class BusFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        VISTREL_SKIP_UNDER_EMULATION("the bus daemon is found as the runner's child");
    }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }
    vistrel_test::TempDir dir_{"vistrel-bus-failures-test"};
};

// Without any service, the optics block's set-up makes some forty calls, the rotation
// block's a few more, each of which would wait out the time-out.
TEST_F(BusFailures, AStoppedDaemonDuringSetUpEndsTheRunAtOnceNamingTheBlockAndTheCall) {
    const std::string file = write("setup.json", R"({"bus": "private", "bus_timeout_ms": 1000,
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 100, "rate": 50}},
            {"name": "optics", "type": "OpticsdConnection",
             "config": {"dbus_service": "com.velk.Optics", "dbus_object": "/com/velk/Optics"}},
            {"name": "rotation", "type": "AutoRotationMonitor"}],
        "connections": [["clock.frame_out", "optics.timestamp_in"]],
        "record": ["clock.frame_out"]})");
    std::vector<pid_t> stopped;
    const RunnerRun run = run_runner({"--log-level", "3", file},
                                     [&](pid_t runner, const std::string&, const std::string& err) {
                                         // Logged once the bus answers, before any block is made.
                                         if (err.find("bus address") == std::string::npos) {
                                             return false;
                                         }
                                         stopped = children_of(runner);
                                         signal_children(runner, SIGSTOP);
                                         return true;
                                     });
    for (const pid_t daemon : stopped) {
        kill(daemon, SIGCONT);
    }
    ASSERT_FALSE(stopped.empty());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << run.status << run.err;
    // One call's time-out, the ping after it, and slack for a loaded machine.
    EXPECT_LT(run.after_act, std::chrono::milliseconds(1000 + 500 + 2000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(run.after_act).count() << " ms";
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("vistrel-run: block \"optics\" ", 0), 0u) << run.err;
    EXPECT_NE(last.find(" from com.velk.Optics timed out after 1000 ms and the bus daemon does "
                        "not answer\n"),
              std::string::npos)
        << run.err;
}

// The daemon killed mid-run: the environment changes on every frame, and the call that
// would tell the service is refused by the closed connection each time.
TEST_F(BusFailures, ADeadDaemonIsSaidOnceAndNoEntryIsFollowedByAnEmptyLine) {
    std::string environment;
    for (int k = 0; k < 60; ++k) {
        environment += std::string(k == 0 ? "" : ", ") + (k % 2 == 0 ? "true" : "false");
    }
    const std::string file = write("dead.json", R"({"bus": "private",
        "optics": {"facts": {"optics_name": "SimLens"}},
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 60, "rate": 100}},
            {"name": "optics", "type": "OpticsdConnection",
             "config": {"dbus_service": "com.velk.Optics", "dbus_object": "/com/velk/Optics"}},
            {"name": "environment", "type": "ValueSource",
             "config": {"datatype": "/prefix/well-known.b/bool", "values": [)" +
                                                    environment + R"(]}}],
        "connections": [["clock.frame_out", "optics.timestamp_in"],
                        ["clock.frame_out", "environment.trigger_in"],
                        ["environment.value_out", "optics.daynight_environment_in"]],
        "record": ["clock.frame_out"]})");
    const RunnerRun run =
        run_runner({file}, [](pid_t runner, const std::string& out, const std::string&) {
            if (std::count(out.begin(), out.end(), '\n') < 3) {
                return false;
            }
            signal_children(runner, SIGKILL);
            return true;
        });
    EXPECT_TRUE(WIFEXITED(run.status)) << run.status << run.err;
    EXPECT_GE(std::count(run.out.begin(), run.out.end(), '\n'), 50) << "the run went on";
    std::size_t refused = 0;
    for (std::size_t at = 0;
         (at = run.err.find("Failed to call SetEnvironmentState.", at)) != std::string::npos;
         ++at) {
        ++refused;
    }
    EXPECT_LE(refused, 1u) << run.err;
    EXPECT_EQ(run.err.find("\n\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.rfind('\n', 0), 0u) << run.err;
}

// A section's round trip waits on the stopped daemon when SIGTERM comes: the interrupted
// call is the signal's doing, so the run ends by it, not as a failed run.
TEST_F(BusFailures, AStopSignalDuringAWaitingCallEndsTheRunByThatSignal) {
    const std::string file = write("rotation.json", R"({"plugins": [], "bus": "private",
        "bus_timeout_ms": 5000,
        "positioning": {"channels": [0], "value": 0, "changes": [{"frame": 10, "value": 90}]},
        "blocks": [
            {"name": "clock", "type": "FrameSource", "config": {"frames": 1000000, "rate": 50}}],
        "record": ["clock.frame_out"]})");
    bool stopped = false;
    const RunnerRun run = run_runner(
        {file},
        [&](pid_t runner, const std::string& out, const std::string&) {
            if (!stopped && !out.empty()) {
                signal_children(runner, SIGSTOP);
                stopped = true;
            }
            return false;
        },
        [&](pid_t runner) {
            // Frames stopped coming: the section waits on the daemon.
            if (!stopped) {
                return false;
            }
            kill(runner, SIGTERM);
            return true;
        });
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM)
        << run.status << ": " << run.err;
    EXPECT_EQ(run.err.find("Interrupted system call"), std::string::npos) << run.err;
    EXPECT_LT(run.after_act, std::chrono::milliseconds(1500));
}

}  // namespace
