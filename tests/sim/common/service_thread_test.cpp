// The simulators' service thread: work handed in from another thread runs on the caller's
// thread, never beside the thread's own round, and a descriptor the work closes is really
// closed when run() returns (the thread's poll holds no reference to it).

#include "service_thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "emulation.h"
#include "vistrel/unique_fd.h"

namespace {

using sim::ServiceThread;
using Clock = std::chrono::steady_clock;

struct Pair {
    Vistrel::UniqueFd own;
    Vistrel::UniqueFd client;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        own.reset(fds[0]);
        client.reset(fds[1]);
    }
};

// The round drains `own` and watches it; `in_round` is up while it runs.
struct Served {
    Pair pair;
    std::atomic<bool> in_round{false};
    std::atomic<long> rounds{0};
    std::atomic<pid_t> tid{0};
    ServiceThread thread;

    void start() {
        thread.start([this](ServiceThread::Wait& wait) {
            in_round = true;
            tid = gettid();
            ++rounds;
            char buffer[256];
            while (pair.own && recv(pair.own.get(), buffer, sizeof buffer, 0) > 0) {
            }
            if (pair.own) {
                wait.fds.push_back(pollfd{pair.own.get(), POLLIN, 0});
            }
            in_round = false;
        });
    }
};

TEST(ServiceThread, WorkFromAnotherThreadNeverOverlapsTheRound) {
    Served s;
    s.start();
    std::atomic<bool> done{false};
    // Keeps the thread turning: every byte is a readable socket and a round.
    std::thread writer([&] {
        while (!done) {
            (void)!send(s.pair.client.get(), "x", 1, MSG_NOSIGNAL);
            std::this_thread::yield();
        }
    });
    long overlaps = 0;
    long nested = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    for (long k = 0; Clock::now() < until || s.rounds < 100; ++k) {
        auto work = [&] {
            overlaps += s.in_round ? 1 : 0;
            // Nested: runs at once instead of waiting for itself.
            s.thread.run([&] { ++nested; });
        };
        if (k % 2 == 0) {
            s.thread.run(work);
        } else {
            s.thread.run_quietly(work);
        }
        ASSERT_LT(Clock::now(), until + std::chrono::seconds(10)) << "the round did not turn";
    }
    done = true;
    writer.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(nested, 0);
    EXPECT_GE(s.rounds.load(), 100);
}

bool in_poll(pid_t tid) {
    if (tid == 0) {
        return false;
    }
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

TEST(ServiceThread, DescriptorClosedByTheWorkIsClosedWhenRunReturns) {
    VISTREL_SKIP_UNDER_EMULATION(
        "qemu-user shows the host's syscall numbers in /proc/self/task/N/syscall");
    Served s;
    s.start();
    // Until the thread sleeps in its poll, which watches `own`.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!in_poll(s.tid) && Clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(in_poll(s.tid));
    s.thread.run([&] { s.pair.own.reset(); });
    // The client sees end of stream at once: no poll elsewhere still holds the socket.
    pollfd hang_up{s.pair.client.get(), POLLIN, 0};
    ASSERT_EQ(poll(&hang_up, 1, 0), 1);
    char byte = 0;
    EXPECT_EQ(recv(s.pair.client.get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST(ServiceThread, ThrowingWorkLeavesTheServiceUsableAndRunWorksAfterStop) {
    Served s;
    s.start();
    EXPECT_THROW(s.thread.run([] { throw std::runtime_error("work failed"); }), std::runtime_error);
    EXPECT_THROW(s.thread.run_quietly([] { throw std::runtime_error("work failed"); }),
                 std::runtime_error);
    const long before = s.rounds;
    // A byte for the round: it still turns.
    ASSERT_EQ(send(s.pair.client.get(), "x", 1, MSG_NOSIGNAL), 1);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (s.rounds == before && Clock::now() < until) {
        s.thread.run_quietly([] {});
    }
    EXPECT_GT(s.rounds.load(), before);
    s.thread.stop();
    int ran = 0;
    s.thread.run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

}  // namespace
