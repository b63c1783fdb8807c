#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vistrel/unique_fd.h"

namespace sim {

namespace {

using Vistrel::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// The descriptor the daemon writes its address to.
constexpr int kAddressFd = 3;

[[noreturn]] void fail_errno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

std::filesystem::path make_directory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) +
        "/vistrel-bus-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        fail_errno("Failed to create a folder for the private bus", errno);
    }
    return std::filesystem::path(buffer.data());
}

void write_configuration(const std::filesystem::path& file, const std::filesystem::path& socket) {
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    out.close();
    if (!out) {
        throw std::runtime_error("Failed to write the private bus configuration " + file.string());
    }
}

// Reads one line from `fd` within the deadline. Returns "" when the writer closed first.
std::string read_line(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("The private bus daemon did not report its address in time");
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("Failed to wait for the private bus daemon", errno);
        }
        if (r == 0) {
            continue;
        }
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            fail_errno("Failed to read the private bus address", errno);
        }
        if (n == 0) {
            return {};
        }
        line.append(chunk, static_cast<std::size_t>(n));
        if (auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
    }
}

// waitpid within the deadline; returns whether the child was reaped.
bool wait_for_exit(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::string PrivateBus::default_daemon() {
    const char* configured = std::getenv("VISTREL_DBUS_DAEMON");
    return configured != nullptr && *configured != '\0' ? configured : "/usr/bin/dbus-daemon";
}

PrivateBus::PrivateBus(const std::string& daemon) : directory_(make_directory()) {
    try {
        const auto config = directory_ / "bus.conf";
        write_configuration(config, directory_ / "bus");

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) {
            fail_errno("Failed to create a pipe for the private bus", errno);
        }
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        // Moved out of the low numbers so that dup2 onto kAddressFd is never a no-op that
        // would keep the close-on-exec flag.
        UniqueFd child_end(fcntl(write_end.get(), F_DUPFD_CLOEXEC, 10));
        if (!child_end) {
            fail_errno("Failed to prepare the private bus pipe", errno);
        }
        write_end.reset();

        const std::string config_arg = "--config-file=" + config.string();
        const std::string address_arg = "--print-address=" + std::to_string(kAddressFd);
        std::vector<std::string> args = {daemon, config_arg, "--nofork", "--nopidfile",
                                         address_arg};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const auto log = directory_ / "daemon.log";
        UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        UniqueFd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd log_out(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!null_in || !null_out || !log_out) {
            fail_errno("Failed to prepare the private bus daemon's streams", errno);
        }

        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            fail_errno("Failed to start " + daemon, errno);
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on. The daemon must not outlive a test
            // process that crashed: it would keep the test runner's pipes open.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != parent ||
                dup2(null_in.get(), STDIN_FILENO) < 0 || dup2(null_out.get(), STDOUT_FILENO) < 0 ||
                dup2(log_out.get(), STDERR_FILENO) < 0 || dup2(child_end.get(), kAddressFd) < 0) {
                _exit(127);
            }
            // The daemon gets none of our other descriptors, whatever their flags.
            close_range(kAddressFd + 1, ~0U, 0);
            execv(daemon.c_str(), argv.data());
            _exit(127);
        }
        pid_ = pid;
        child_end.reset();

        address_ = read_line(read_end.get(), Clock::now() + kStartTimeout);
        if (address_.empty()) {
            std::ifstream in(log);
            std::string output((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
            throw std::runtime_error(daemon + " exited before it reported its address" +
                                     (output.empty() ? std::string() : ": " + output));
        }
    } catch (...) {
        stop();
        throw;
    }
}

PrivateBus::~PrivateBus() {
    stop();
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, Clock::now() + kStopTimeout)) {
            kill(pid_, SIGKILL);
            wait_for_exit(pid_, Clock::now() + kStopTimeout);
        }
        pid_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace sim
