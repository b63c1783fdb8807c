#include "private_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "bus_connection.h"
#include "vistrel/unique_fd.h"

namespace sim {

namespace {

using Vistrel::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// The descriptors the daemon writes its address to and reads its configuration from.
constexpr int kAddressFd = 3;
constexpr int kConfigFd = 4;

[[noreturn]] void fail_errno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// A name in the abstract socket namespace: nothing on disk, so nothing is left behind
// whatever ends the process. Only our own user gets past the daemon's EXTERNAL check.
std::string socket_name() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("Failed to name the private bus", errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string name = "vistrel-bus-";
    for (const unsigned char b : bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

// The daemon reads its configuration from this descriptor once, at start.
UniqueFd write_configuration(const std::string& socket, const std::string& policy) {
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:abstract=" +
        socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        // As a session bus allows: a client may have a burst of calls out at once.
        "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n" +
        policy +
        "  </policy>\n"
        "</busconfig>\n";
    UniqueFd fd(memfd_create("vistrel-bus.conf", MFD_CLOEXEC));
    if (!fd) {
        fail_errno("Failed to create the private bus configuration", errno);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail_errno("Failed to write the private bus configuration", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// What the daemon wrote to its standard error, for a message.
std::string read_log(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0; text.size() < 64 * 1024;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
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

// The private daemons this process runs, by address, for check_room_for_connection.
std::mutex g_daemons_mutex;
std::map<std::string, pid_t> g_daemons;

// How many descriptors a process holds: the entries of its /proc fd folder.
std::optional<std::size_t> open_descriptors(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

}  // namespace

std::string PrivateBus::default_daemon() {
    const char* configured = std::getenv("VISTREL_DBUS_DAEMON");
    return configured != nullptr && *configured != '\0' ? configured : "/usr/bin/dbus-daemon";
}

PrivateBus::PrivateBus(const std::string& daemon) : PrivateBus(WithPolicy{}, daemon) {}

PrivateBus::PrivateBus(const WithPolicy& extra, const std::string& daemon) {
    try {
        const UniqueFd config = write_configuration(socket_name(), extra.policy);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) {
            fail_errno("Failed to create a pipe for the private bus", errno);
        }
        UniqueFd read_end(fds[0]);
        UniqueFd write_end(fds[1]);
        // Moved out of the low numbers so that dup2 onto the daemon's numbers is never a
        // no-op that would keep the close-on-exec flag.
        UniqueFd child_end(fcntl(write_end.get(), F_DUPFD_CLOEXEC, 10));
        UniqueFd child_config(fcntl(config.get(), F_DUPFD_CLOEXEC, 10));
        if (!child_end || !child_config) {
            // Below ten descriptors F_DUPFD says EINVAL: it is the same shortage.
            fail_errno("Failed to prepare the private bus pipe", errno == EINVAL ? EMFILE : errno);
        }
        write_end.reset();

        const std::string config_arg = "--config-file=/dev/fd/" + std::to_string(kConfigFd);
        const std::string address_arg = "--print-address=" + std::to_string(kAddressFd);
        std::vector<std::string> args = {daemon, config_arg, "--nofork", "--nopidfile",
                                         address_arg};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
        UniqueFd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
        UniqueFd log(memfd_create("vistrel-bus-daemon.log", MFD_CLOEXEC));
        if (!null_in || !null_out || !log) {
            fail_errno("Failed to prepare the private bus daemon's streams", errno);
        }

        const pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            fail_errno("Failed to start " + daemon, errno);
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on. The daemon must not outlive its
            // creator, however that ends: it would keep a test runner's pipes open. Killed,
            // not asked, since a stopped daemon would never act on a request.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent ||
                dup2(null_in.get(), STDIN_FILENO) < 0 || dup2(null_out.get(), STDOUT_FILENO) < 0 ||
                dup2(log.get(), STDERR_FILENO) < 0 || dup2(child_end.get(), kAddressFd) < 0 ||
                dup2(child_config.get(), kConfigFd) < 0) {
                _exit(127);
            }
            // The daemon gets none of our other descriptors, whatever their flags.
            close_range(kConfigFd + 1, ~0U, 0);
            execv(daemon.c_str(), argv.data());
            _exit(127);
        }
        pid_ = pid;
        // Opened before anything could reap the child, so it names this process alone.
        exit_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        child_end.reset();

        address_ = read_line(read_end.get(), Clock::now() + kStartTimeout);
        if (address_.empty()) {
            const std::string output = read_log(log.get());
            throw std::runtime_error(daemon + " exited before it reported its address" +
                                     (output.empty() ? std::string() : ": " + output));
        }
        const std::lock_guard<std::mutex> lock(g_daemons_mutex);
        g_daemons[address_] = pid_;
    } catch (...) {
        stop();
        throw;
    }
}

PrivateBus::~PrivateBus() {
    stop();
}

void check_daemon_running(const std::string& address) {
    pid_t pid = -1;
    {
        const std::lock_guard<std::mutex> lock(g_daemons_mutex);
        if (const auto found = g_daemons.find(address); found != g_daemons.end()) {
            pid = found->second;
        }
    }
    if (pid <= 0) {
        return;
    }
    // The state is the field after the name, which is in parentheses and may hold anything.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < stat.size() &&
        (stat[name_end + 2] == 'T' || stat[name_end + 2] == 't')) {
        throw std::runtime_error("the private bus daemon (pid " + std::to_string(pid) +
                                 ") is stopped, so nothing on the bus is answered");
    }
}

void check_room_for_connection(const std::string& address) {
    pid_t pid = -1;
    {
        const std::lock_guard<std::mutex> lock(g_daemons_mutex);
        if (const auto found = g_daemons.find(address); found != g_daemons.end()) {
            pid = found->second;
        }
    }
    rlimit limit{};
    if (pid <= 0 || prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        return;
    }
    const std::optional<std::size_t> held = open_descriptors(pid);
    if (held && limit.rlim_cur != RLIM_INFINITY && *held >= limit.rlim_cur) {
        throw std::runtime_error(
            "the private bus daemon has no descriptor left for another "
            "connection (it holds " +
            std::to_string(*held) + ", its limit; raise ulimit -n)");
    }
}

std::optional<int> PrivateBus::reap() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    int status = 0;
    pid_t r = 0;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return std::nullopt;
    }
    pid_ = -1;
    exit_fd_.reset();
    const std::lock_guard<std::mutex> lock(g_daemons_mutex);
    g_daemons.erase(address_);
    return status;
}

void PrivateBus::stop() {
    if (!address_.empty()) {
        const std::lock_guard<std::mutex> lock(g_daemons_mutex);
        g_daemons.erase(address_);
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A stopped daemon acts on SIGTERM only once it runs again.
        kill(pid_, SIGCONT);
        if (!wait_for_exit(pid_, Clock::now() + kStopTimeout)) {
            kill(pid_, SIGKILL);
            wait_for_exit(pid_, Clock::now() + kStopTimeout);
        }
        pid_ = -1;
    }
    exit_fd_.reset();
}

}  // namespace sim
