// The private bus fixture: a daemon that clients can reach, gone with its files afterwards.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bus_connection.h"
#include "emulation.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace {

// A fresh folder as $TMPDIR for one test, so that anything the bus left in it shows.
class FreshTmpdir {
  public:
    FreshTmpdir() {
        const char* old = std::getenv("TMPDIR");
        old_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~FreshTmpdir() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    FreshTmpdir(const FreshTmpdir&) = delete;
    FreshTmpdir& operator=(const FreshTmpdir&) = delete;
    bool empty() const { return std::filesystem::is_empty(dir_.path()); }

  private:
    const vistrel_test::TempDir dir_{"vistrel-bus-test"};
    std::optional<std::string> old_;
};

TEST(PrivateBus, ServesClientsAndCleansUp) {
    FreshTmpdir tmp;
    pid_t pid = -1;
    {
        sim::PrivateBus bus;
        pid = bus.pid();
        EXPECT_EQ(bus.address().rfind("unix:abstract=vistrel-bus-", 0), 0u) << bus.address();
        EXPECT_TRUE(tmp.empty());

        auto a = sim::connect_bus(bus.address());
        auto b = sim::connect_bus(bus.address());
        ASSERT_GE(sd_bus_request_name(a.get(), "com.velk.Test.Owner", 0), 0);
        const char* owner = nullptr;
        ASSERT_GE(sd_bus_get_unique_name(a.get(), &owner), 0);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* raw = nullptr;
        int r = sd_bus_call_method(b.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", &error, &raw, "s",
                                   "com.velk.Test.Owner");
        Vistrel::MessagePtr reply(raw);
        sd_bus_error_free(&error);
        ASSERT_GE(r, 0);
        const char* answer = nullptr;
        ASSERT_GT(sd_bus_message_read(reply.get(), "s", &answer), 0);
        EXPECT_STREQ(answer, owner);
    }
    EXPECT_TRUE(tmp.empty());
    // Reaped, not merely signalled.
    EXPECT_EQ(kill(pid, 0), -1);
}

// A stopped daemon is still ended by the destructor, within its bound.
TEST(PrivateBus, StoppedDaemonIsEnded) {
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    {
        sim::PrivateBus bus;
        pid = bus.pid();
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(PrivateBus, TwoBusesAreApart) {
    sim::PrivateBus first;
    sim::PrivateBus second;
    EXPECT_NE(first.address(), second.address());
    auto a = sim::connect_bus(first.address());
    auto b = sim::connect_bus(second.address());
    ASSERT_GE(sd_bus_request_name(a.get(), "com.velk.Test.Owner", 0), 0);
    // The name is free on the other bus.
    EXPECT_GE(sd_bus_request_name(b.get(), "com.velk.Test.Owner", 0), 0);
}

// A test process that dies without running destructors must not leave its daemon behind
// (it would hold the test runner's pipes open).
TEST(PrivateBus, DaemonEndsWithItsCreator) {
    VISTREL_SKIP_UNDER_EMULATION("qemu-user answers prctl(PR_SET_CHILD_SUBREAPER) with EINVAL");
    // Orphans come to us, so we can reap the daemon and see that it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FreshTmpdir tmp;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        sim::PrivateBus bus;
        pid_t daemon = bus.pid();
        (void)!write(fds[1], &daemon, sizeof daemon);
        _exit(0);
    }
    close(fds[1]);
    pid_t daemon = -1;
    ASSERT_EQ(read(fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // Readable once the daemon has exited.
    int exited = static_cast<int>(syscall(SYS_pidfd_open, daemon, 0));
    ASSERT_GE(exited, 0);
    pollfd p{exited, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10'000), 1);
    close(exited);
    EXPECT_EQ(waitpid(daemon, &status, 0), daemon);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Nothing of the bus was on disk to be left behind.
    EXPECT_TRUE(tmp.empty());
}

TEST(PrivateBus, MissingDaemonThrows) {
    EXPECT_THROW(sim::PrivateBus("/nonexistent/dbus-daemon"), std::exception);
}

TEST(PrivateBus, ConnectingNowhereThrowsWithTheAddress) {
    try {
        sim::connect_bus("unix:path=/nonexistent/bus");
        FAIL() << "connected to nothing";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unix:path=/nonexistent/bus"), std::string::npos);
    }
}

}  // namespace
