// The private bus fixture: a daemon that clients can reach, gone with its files afterwards.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bus_connection.h"
#include "private_bus.h"

namespace {

std::filesystem::path socket_path(const std::string& address) {
    const std::string key = "unix:path=";
    auto start = address.find(key);
    EXPECT_NE(start, std::string::npos) << address;
    start += key.size();
    return address.substr(start, address.find(',', start) - start);
}

TEST(PrivateBus, ServesClientsAndCleansUp) {
    std::filesystem::path socket;
    pid_t pid = -1;
    {
        sim::PrivateBus bus;
        pid = bus.pid();
        socket = socket_path(bus.address());
        ASSERT_TRUE(std::filesystem::exists(socket));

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
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path()));
    // Reaped, not merely signalled.
    EXPECT_EQ(kill(pid, 0), -1);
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
    // Orphans come to us, so we can reap the daemon and see that it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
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
