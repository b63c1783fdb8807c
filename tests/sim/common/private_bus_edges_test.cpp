// The private bus at its edges: a daemon reaped while it runs, its exit descriptor once it
// has gone, too few descriptors to start one, and a connection closed while it is stopped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_connection.h"
#include "private_bus.h"
#include "vistrel/runtime/loop.h"

namespace {

using namespace std::chrono_literals;

TEST(PrivateBusEdges, ReapingADaemonThatRunsLeavesItAsItWas) {
    sim::PrivateBus bus;
    const pid_t pid = bus.pid();
    EXPECT_EQ(bus.reap(), std::nullopt);
    EXPECT_EQ(bus.pid(), pid);
    EXPECT_GE(bus.exit_fd(), 0);
    // Still the owner of a daemon that serves.
    EXPECT_NO_THROW(sim::connect_bus(bus.address()));
    EXPECT_EQ(::kill(pid, 0), 0);
}

// Once reaped, the daemon's exit descriptor is gone: a loop watching it is not woken again,
// round after round, by a process that no longer exists.
TEST(PrivateBusEdges, AReapedDaemonsExitDescriptorWakesNoLoop) {
    sim::PrivateBus bus;
    ASSERT_GE(bus.exit_fd(), 0);
    Vistrel::runtime::Loop loop;
    int woken = 0;
    std::optional<int> status;
    Vistrel::runtime::Loop::Watch watch = loop.watch_fd(bus.exit_fd(), EPOLLIN, [&](std::uint32_t) {
        ++woken;
        if (const auto reaped = bus.reap()) {
            status = reaped;
        }
    });
    ASSERT_EQ(::kill(bus.pid(), SIGKILL), 0);
    ASSERT_TRUE(loop.run_until([&] { return status.has_value(); }, 10s));
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    EXPECT_EQ(bus.exit_fd(), -1);
    EXPECT_EQ(bus.pid(), -1);
    // A descriptor still readable would wake each of these at once.
    const int after_reap = woken;
    for (int round = 0; round < 20; ++round) {
        loop.iterate(0ms);
    }
    EXPECT_EQ(woken, after_reap);
    EXPECT_EQ(bus.reap(), std::nullopt);
}

// The lowest free descriptor number, as the next open would get.
int lowest_free_descriptor() {
    const int fd = ::fcntl(0, F_DUPFD, 0);
    ::close(fd);
    return fd;
}

// Too few descriptors is said as such, whichever step runs out.
TEST(PrivateBusEdges, ADescriptorShortageIsReportedAsOne) {
    const int free = lowest_free_descriptor();
    // Room for the configuration and the address pipe, not for moving the pipe above ten.
    ASSERT_LE(free + 3, 10) << "the test process holds too many descriptors";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::string message;
    {
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(free + 3);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        try {
            sim::PrivateBus bus;
            message = "started";
        } catch (const std::exception& e) {
            message = e.what();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    }
    EXPECT_NE(message.find("Too many open files"), std::string::npos) << message;
    EXPECT_EQ(message.find("Invalid argument"), std::string::npos) << message;
    // Nothing was left open by the attempt.
    EXPECT_EQ(lowest_free_descriptor(), free);
}

// A connection closed with messages queued for a stopped daemon gives up after its call
// time-out instead of waiting for the daemon to read again.
TEST(PrivateBusEdges, ClosingAConnectionToAStoppedDaemonIsBounded) {
    sim::PrivateBus bus;
    constexpr std::uint64_t kTimeoutUsec = 200'000;
    Vistrel::BusPtr connection = sim::connect_bus(bus.address(), kTimeoutUsec);
    // Running (its Hello answered), so that what it sends goes to the socket.
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(connection.get(), &unique), 0);
    ASSERT_EQ(::kill(bus.pid(), SIGSTOP), 0);
    // Signals until the socket is full and sd-bus keeps the rest queued.
    const std::string payload(64 * 1024, 'x');
    int sent = 0;
    while ((sd_bus_get_events(connection.get()) & POLLOUT) == 0 && sent < 10'000) {
        ASSERT_GE(sd_bus_emit_signal(connection.get(), "/test", "com.velk.Test", "Fill", "s",
                                     payload.c_str()),
                  0);
        ++sent;
    }
    ASSERT_NE(sd_bus_get_events(connection.get()) & POLLOUT, 0) << sent << " signals sent";

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::thread closer([&] {
        connection.reset();
        const std::lock_guard lock(mutex);
        closed = true;
        changed.notify_one();
    });
    {
        std::unique_lock lock(mutex);
        // Well above the bound, far below "for ever".
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return closed; }));
    }
    // Let a close that waits for the daemon end, so the thread can be joined either way.
    ::kill(bus.pid(), SIGCONT);
    closer.join();
}

}  // namespace
