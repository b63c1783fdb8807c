// examples/api.json in the runner, reached with busctl while the run lasts, as the README's
// client session shows: introspect, read, write MaskImpact, call GetGain; then a second run
// that restores the written value.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

namespace fs = std::filesystem;

// Starts the runner as a child process, learns its bus address from its standard error, and talks
// to it with busctl while frames are being processed. Standard output goes to a file that this
// function reads whole, even while the child is still writing it. The first run changes a property
// and is interrupted; the second uses the same store directory and must start from the changed
// value. An unreadable or absent file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The runner on the example, standard output to a file, until its bus is announced.
class RunnerRun {
  public:
    // Returns when a complete announcement line has arrived, when standard error ends, or after 20
    // seconds. In the last two cases the address stays empty, which the caller has to check before
    // using busctl.
    RunnerRun(const fs::path& out, const std::vector<std::string>& extra) {
        int err[2];
        EXPECT_EQ(::pipe(err), 0);
        std::vector<std::string> argv = {VISTREL_RUN, "--log-level", "3"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(VISTREL_SOURCE_DIR "/examples/api.json");
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> raw;
            // The pointers refer to the strings in `argv`, which must stay unchanged until
            // `execv`. The list has to end with a null pointer.
            for (auto& a : argv) {
                raw.push_back(a.data());
            }
            raw.push_back(nullptr);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(err[1], 2);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(err[1]);
        // The parent's copy of the write end is closed first; while it was open, reading here
        // could never reach end of file.
        err_ = err[0];
        const std::string marker = "bus address ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // A read can stop in the middle of the line, so the whole collected text is searched
            // again each time and nothing is parsed before the newline is there.
            const std::size_t at = text_.find(marker);
            const std::size_t end = at == std::string::npos ? at : text_.find('\n', at);
            if (end != std::string::npos) {
                const std::string line = text_.substr(at + marker.size(), end - at - marker.size());
                // Searching for the full separator from the right keeps commas inside the address.
                // For example, `unix:path=/x,guid=1, host connection :1.2` gives the address
                // `unix:path=/x,guid=1` and the name `:1.2`.
                const std::size_t comma = line.rfind(", host connection ");
                address_ = line.substr(0, comma);
                name_ = line.substr(comma + std::string(", host connection ").size());
                return;
            }
            pollfd p{err_, POLLIN, 0};
            // The 100 ms limit lets the loop check its deadline even when the child prints
            // nothing.
            if (::poll(&p, 1, 100) == 1) {
                char buffer[1024];
                const ssize_t n = ::read(err_, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Kills the child if a failed assertion left the test early. `stop` and `wait` set `pid_` to
    // -1 after reaping, so a process number that may since belong to another process is not
    // signalled.
    ~RunnerRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
    }
    // Ends the run as a person would (Ctrl-C); returns its exit status.
    int stop() {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal gives -1, so 0 means it caught the interrupt and left
        // normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // For runs that end by themselves through `--frames`. It blocks without a time limit.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Output and error text are joined and the exit status is not passed on. A silent success is
    // therefore an empty string, and a refusal can be searched for its message.
    std::string busctl(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"/usr/bin/busctl", "--address=" + address_};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = vistrel_test::run_process(argv, nullptr, std::chrono::seconds(20));
        return r.out + r.err;
    }
    const std::string& address() const { return address_; }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
    std::string address_;
    std::string name_;
};

TEST(ApiExampleTest, BusctlReachesTheBlocksAndAWriteOutlivesTheRun) {
    // The process number keeps test processes that run at the same time out of each other's
    // directories.
    const fs::path dir = fs::temp_directory_path() / ("api_example-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("VISTREL_PSTORE_DIR", (dir / "store").c_str(), 1);
    const std::string scene = "/com/velk/api/SceneIntelligence";
    const std::string background = "com.velk.BackgroundAppearance";
    {
        // The child inherits the environment at the fork, so the store directory has to be set
        // before this object is built.
        RunnerRun run(dir / "first.out", {"--frames", "600"});
        ASSERT_FALSE(run.address().empty());
        const std::string& n = run.name();
        const std::string introspected = run.busctl({"introspect", n, scene});
        EXPECT_NE(introspected.find("com.velk.SceneIntelligence"), std::string::npos)
            << introspected;
        EXPECT_NE(introspected.find(".MaskImpact"), std::string::npos) << introspected;
        EXPECT_EQ(run.busctl({"get-property", n, scene, background, "MaskImpact"}), "d 0.5\n");
        EXPECT_EQ(run.busctl({"set-property", n, scene, background, "MaskImpact", "d", "0.25"}),
                  "");
        EXPECT_EQ(run.busctl({"get-property", n, scene, background, "MaskImpact"}), "d 0.25\n");
        const std::string refused =
            run.busctl({"set-property", n, scene, background, "Available", "b", "false"});
        EXPECT_NE(refused.find("read-only"), std::string::npos) << refused;
        EXPECT_EQ(run.busctl({"call", n, "/com/velk/api/exposure_info", "com.velk.ExposureInfo",
                              "GetGain"}),
                  "d 2\n");
        // The write is published on a later frame and stored.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop only waits; the checks on the finished file below decide the result. The busctl
        // call keeps it from spinning, since each round starts a process.
        while (read_file(dir / "first.out").find("0.25") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            run.busctl({"get-property", n, scene, background, "MaskImpact"});
        }
        EXPECT_EQ(run.stop(), 0);
    }
    const std::string first = read_file(dir / "first.out");
    // The third element is the mask impact: the default 0.5 in early output, 0.25 once the write
    // has been published.
    EXPECT_NE(first.find("\"value\":[false,true,0.5,true,true]"), std::string::npos) << first;
    EXPECT_NE(first.find("\"value\":[false,true,0.25,true,true]"), std::string::npos) << first;
    // Only the property a client wrote is stored; the other settings do not appear with their
    // defaults.
    EXPECT_EQ(read_file(dir / "store" / "scene-intelligence-api"),
              "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.25\nend\n");

    {
        RunnerRun again(dir / "second.out", {"--frames", "2"});
        EXPECT_EQ(again.wait(), 0);
    }
    const std::string second = read_file(dir / "second.out");
    // No 0.5 anywhere means the stored value was in place before the first publication, not
    // applied on a later frame.
    EXPECT_EQ(second.find("0.5"), std::string::npos) << second;
    EXPECT_NE(second.find("\"value\":[false,true,0.25,true,true]"), std::string::npos) << second;
    ::unsetenv("VISTREL_PSTORE_DIR");
    fs::remove_all(dir);
}

}  // namespace
