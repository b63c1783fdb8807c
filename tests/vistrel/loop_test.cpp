// The event loop on its own: sources on eventfds, removal while dispatching, timers and
// stop requests.

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"
#include "vistrel/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Vistrel::UniqueFd;
using Vistrel::runtime::Loop;

UniqueFd make_eventfd() {
    // Non-blocking, so that draining a counter that is already zero returns at once instead of
    // hanging the test.
    UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_TRUE(fd.valid());
    return fd;
}

// Adds one to the counter, which keeps the descriptor readable until somebody reads it. A failed
// ASSERT leaves only this helper, not the calling test.
void signal(const UniqueFd& fd) {
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

void drain(const UniqueFd& fd) {
    std::uint64_t count = 0;
    // One read resets the counter to zero, however many signals were added. The result is ignored
    // because an empty counter leaves nothing to do.
    [[maybe_unused]] const auto r = read(fd.get(), &count, sizeof count);
}

TEST(LoopTest, HandlerMayRemoveAnySourceOfTheSameRound) {
    Loop loop;
    UniqueFd a = make_eventfd();
    UniqueFd b = make_eventfd();
    // Declared before the handler, which captures them by reference, and after the descriptors, so
    // the watches go first on destruction.
    Loop::Watch wa;
    Loop::Watch wb;
    int calls = 0;
    // Whichever runs first drops both; epoll reports both in one round.
    auto handler = [&](std::uint32_t) {
        ++calls;
        // One of these two resets drops the watch whose handler is running right now; the other
        // drops a source that is ready but not yet served.
        wa.reset();
        wb.reset();
    };
    wa = loop.watch_fd(a.get(), EPOLLIN, handler);
    wb = loop.watch_fd(b.get(), EPOLLIN, handler);
    signal(a);
    signal(b);
    loop.iterate(0ms);
    EXPECT_EQ(calls, 1);
    // Neither eventfd was drained, so both are still readable. A registration left behind would
    // raise calls to 2 here.
    loop.iterate(0ms);
    EXPECT_EQ(calls, 1);
}

// One epoll instance refuses a second registration of the same descriptor, so the loop has to
// serve several watches from one. Dropping a watch must leave the others registered.
TEST(LoopTest, WatchesMayShareADescriptor) {
    Loop loop;
    UniqueFd fd = make_eventfd();
    int first = 0;
    int second = 0;
    Loop::Watch w1 = loop.watch_fd(fd.get(), EPOLLIN, [&](std::uint32_t) { ++first; });
    // Only this handler drains. Both still run once for the one signal, since readiness was
    // reported before the read.
    Loop::Watch w2 = loop.watch_fd(fd.get(), EPOLLIN, [&](std::uint32_t) {
        ++second;
        drain(fd);
    });
    signal(fd);
    loop.iterate(0ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    w1.reset();
    signal(fd);
    loop.iterate(0ms);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(LoopTest, RefusesADescriptorEpollCannotWatch) {
    Loop loop;
    EXPECT_THROW((void)loop.watch_fd(-1, EPOLLIN, [](std::uint32_t) {}), std::system_error);
}

TEST(LoopTest, TimerFiresOnceAfterItsTime) {
    Loop loop;
    int fired = 0;
    Loop::Watch timer = loop.add_timer(Loop::Clock::now() + 5ms, [&] { ++fired; });
    EXPECT_TRUE(loop.run_until([&] { return fired == 1; }, 5s));
    // A further round shows that the timer does not repeat.
    loop.iterate(0ms);
    EXPECT_EQ(fired, 1);
}

// A wait is rounded up to whole milliseconds: the loop never wakes before the next timer is
// due, so it does not spin through the last part of a millisecond.
TEST(LoopTest, WaitsAreNeverShorterThanTheTimeToTheNextTimer) {
    Loop loop;
    // Rounded up, these waits become 1 ms and 3 ms. Cut down to 0 ms and 2 ms they would end
    // early, and the loop would need extra rounds to reach the timer.
    for (const auto offset : {500us, 2500us}) {
        SCOPED_TRACE(offset.count());
        bool fired = false;
        Loop::Watch timer = loop.add_timer(Loop::Clock::now() + offset, [&] { fired = true; });
        int rounds = 0;
        // The cap turns a timer that never fires early into a failed check instead of an endless
        // test.
        while (!fired && rounds < 1000) {
            loop.iterate();
            ++rounds;
        }
        EXPECT_TRUE(fired);
        EXPECT_EQ(rounds, 1);
    }
}

TEST(LoopTest, TimersDueInOneRoundFireEarliestFirst) {
    Loop loop;
    std::vector<int> order;
    const auto now = Loop::Clock::now();
    Loop::Watch later = loop.add_timer(now - 1ms, [&] { order.push_back(2); });
    Loop::Watch earliest = loop.add_timer(now - 2ms, [&] { order.push_back(1); });
    // Has the same time as the first timer but was added later, so it fires after it: -2 ms gives
    // 1, then the two at -1 ms give 2 and 3.
    Loop::Watch tie = loop.add_timer(now - 1ms, [&] { order.push_back(3); });
    loop.iterate(0ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(LoopTest, TimesAtTheEndsOfTheClockDoNotOverflow) {
    Loop loop;
    int fired = 0;
    // Adds 10, so a wrong firing cannot pass for the right one: fired would be 10 or 11, never 1.
    Loop::Watch never = loop.add_timer(Loop::Clock::time_point::max(), [&] { fired += 10; });
    Loop::Watch at_once = loop.add_timer(Loop::Clock::time_point::min(), [&] { ++fired; });
    // The longest bound must not wrap into the past when added to the current time, and the most
    // negative one below must end the wait at once.
    EXPECT_TRUE(loop.run_until([&] { return fired == 1; }, std::chrono::milliseconds::max()));
    EXPECT_FALSE(loop.run_until([] { return false; }, std::chrono::milliseconds::min()));
}

TEST(LoopTest, DescriptorClosedUnderAWatchAndReusedIsWatchedAgain) {
    Loop loop;
    UniqueFd first = make_eventfd();
    const int number = first.get();
    int stale = 0;
    int fresh = 0;
    Loop::Watch old_watch = loop.watch_fd(number, EPOLLIN, [&](std::uint32_t) { ++stale; });
    first.reset();  // epoll forgets it; the watch lives on
    UniqueFd second = make_eventfd();
    // POSIX hands out the lowest free number, so the new eventfd gets the one just closed. The
    // test proves nothing unless that holds.
    ASSERT_EQ(second.get(), number);
    // The old watch still exists under this number although epoll has dropped it. The loop must
    // register the descriptor again rather than take it as already watched.
    Loop::Watch new_watch = loop.watch_fd(second.get(), EPOLLIN, [&](std::uint32_t) {
        ++fresh;
        drain(second);
    });
    signal(second);
    EXPECT_TRUE(loop.run_until([&] { return fresh == 1; }, 5s));
}

TEST(LoopTest, RunUntilGivesUpAfterItsBound) {
    Loop loop;
    const auto begin = Loop::Clock::now();
    EXPECT_FALSE(loop.run_until([] { return false; }, 20ms));
    // Only the lower limit is checked; how late the loop wakes depends on the load of the machine.
    EXPECT_GE(Loop::Clock::now() - begin, 20ms);
}

TEST(LoopTest, StopRequestFromAnotherThreadEndsRun) {
    Loop loop;
    // The request may arrive before run() has begun, and run() must honour it then too. The flag
    // is clear once run() returns.
    std::thread stopper([&loop] { loop.request_stop(); });
    loop.run();
    stopper.join();
    EXPECT_FALSE(loop.stop_requested());
}

// A traced loop reports each timer it fires; the trace file is complete JSON.
TEST(LoopTest, TracedTimersGoToTheTraceFile) {
    const vistrel_test::TempDir dir("vistrel-loop-test");
    const std::string file = (dir / "trace.json").string();
    {
        // Declared before the loop, which holds a plain pointer to it, so the trace outlives its
        // user.
        Vistrel::runtime::RunTrace trace(file);
        Loop loop;
        loop.set_tracer(&trace);
        int fired = 0;
        auto first = loop.add_timer(Loop::Clock::now(), [&] { ++fired; });
        auto second = loop.add_timer(Loop::Clock::now(), [&] { ++fired; });
        EXPECT_TRUE(loop.run_until([&] { return fired == 2; }, 5s));
        // Detached before finish(), so the loop cannot report to a trace that is already closed.
        loop.set_tracer(nullptr);
        EXPECT_EQ(trace.timers(), 2u);
        trace.finish();
        EXPECT_EQ(trace.events_written(), 2u);
    }
    std::ifstream in(file);
    const auto json = nlohmann::json::parse(in);
    int timers = 0;
    for (const auto& event : json.at("traceEvents")) {
        // In the trace event format "X" marks a complete event, one record holding both start and
        // duration, so each firing counts once.
        timers += event.at("name") == "timer" && event.at("ph") == "X" ? 1 : 0;
    }
    EXPECT_EQ(timers, 2);
}

}  // namespace
