// One block run per iteration, caused through an fd port (eventfd or pipe written here)
// or an event port (fire()), against the floor: a bare epoll_wait + read loop on the same
// kind of descriptor. Both do the same system calls; the difference is the host's own cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "allocation_count.h"
#include "vistrel/block.h"
#include "vistrel/runtime.h"
#include "vistrel/unique_fd.h"

namespace {

using Vistrel::UniqueFd;

// Heap allocations per iteration of the timed loop, to show that a dispatch in steady state
// makes none.
class AllocationCounter {
  public:
    explicit AllocationCounter(benchmark::State& state)
        : state_(state), start_(bench_support::allocations()) {}
    // Publishes the average when the scope closes, so the object must be destroyed right after the
    // timed loop for later work to stay out of the count. Three allocations over 1,000 iterations
    // give 0.003; the max() makes the divisor 1 when no iteration ran.
    ~AllocationCounter() {
        const auto made = bench_support::allocations() - start_;
        state_.counters["allocs_per_run"] = benchmark::Counter(
            static_cast<double>(made) /
            static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1)));
    }
    // A copy would publish the same counter a second time from its own destructor.
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

  private:
    // Declared ahead of start_ because members are initialised in declaration order: this object
    // exists before the first reading is taken.
    bench_support::CountAllocations counting_;
    benchmark::State& state_;
    std::uint64_t start_;
};
using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::Loop;

// The two ends of the descriptor that wakes the loop: the same one for an eventfd.
struct Channel {
    UniqueFd read_end;
    // Stays empty for an eventfd; writer() and signal() tell the two kinds apart by that.
    UniqueFd write_end;

    static Channel eventfd_channel() {
        Channel c;
        c.read_end = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!c.read_end) {
            throw std::runtime_error("eventfd");
        }
        return c;
    }
    static Channel pipe_channel() {
        int ends[2];
        // The ends are wrapped only after success, since a failed pipe2 leaves nothing to own.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe2");
        }
        Channel c;
        c.read_end = UniqueFd(ends[0]);
        c.write_end = UniqueFd(ends[1]);
        return c;
    }
    int writer() const { return write_end ? write_end.get() : read_end.get(); }
    void signal() const {
        const std::uint64_t one = 1;
        // An eventfd accepts only a full 8-byte write, which adds 1 to its counter, while a pipe
        // gets a single byte. One consume() therefore empties either kind: 8 bytes read from the
        // eventfd reset it to zero, and the pipe gives up its one byte.
        [[maybe_unused]] const auto r = ::write(writer(), &one, write_end ? 1 : sizeof one);
    }
    void consume() const {
        std::uint64_t buffer = 0;
        [[maybe_unused]] const auto r = ::read(read_end.get(), &buffer, sizeof buffer);
    }
};

// Keeps a reference to the channel, which must outlive the block.
class FdBlock final : public Vistrel::Block {
  public:
    explicit FdBlock(const Channel& channel) : Block("fd", {}), channel_(channel) {
        make_fdport("wake_fdport", channel.read_end.get(), Vistrel::EVENT_READABLE);
    }
    bool process() override {
        channel_.consume();
        ++runs;
        return true;
    }
    std::uint64_t runs = 0;

  private:
    const Channel& channel_;
};

class EventBlock final : public Vistrel::Block {
  public:
    EventBlock() : Block("event", {}), port(make_eventport("wake_trigger")) {}
    bool process() override {
        ++runs;
        return true;
    }
    Vistrel::EventPort* port;
    std::uint64_t runs = 0;
};

void floor_loop(benchmark::State& state, const Channel& channel) {
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    // Level-triggered, as EPOLLET is not set: without the consume() in the loop, the next
    // epoll_wait would report the old signal again.
    ev.events = EPOLLIN;
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, channel.read_end.get(), &ev);
    std::uint64_t wakes = 0;
    for (auto _ : state) {
        channel.signal();
        epoll_event got[8];
        // The wait has no timeout, so the signal has to come first. A failed wait returns -1,
        // skips the inner loop and shows up as a missing wake in the comparison after the timing.
        const int n = epoll_wait(epoll.get(), got, 8, -1);
        for (int i = 0; i < n; ++i) {
            channel.consume();
            ++wakes;
        }
    }
    if (wakes != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("woke a different number of times than signalled");
    }
}

void host_fd_loop(benchmark::State& state, const Channel& channel) {
    Loop loop;
    Dispatcher dispatcher(loop);
    FdBlock block(channel);
    dispatcher.add(block);
    {
        // This scope opens after the block is added and closes before it is removed, so neither
        // step counts as an allocation of the loop.
        AllocationCounter allocations(state);
        for (auto _ : state) {
            channel.signal();
            loop.iterate();
        }
    }
    if (block.runs != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("ran a different number of times than signalled");
    }
    // The block is declared after the dispatcher and so destroyed before it; it is taken out while
    // both still exist.
    dispatcher.remove(block);
}

void BM_FloorEventfd(benchmark::State& state) {
    // The temporary channel lives until the full call expression ends, so the reference stays
    // valid throughout the run.
    floor_loop(state, Channel::eventfd_channel());
}
BENCHMARK(BM_FloorEventfd);

void BM_HostFdPortEventfd(benchmark::State& state) {
    host_fd_loop(state, Channel::eventfd_channel());
}
BENCHMARK(BM_HostFdPortEventfd);

void BM_FloorPipe(benchmark::State& state) {
    floor_loop(state, Channel::pipe_channel());
}
BENCHMARK(BM_FloorPipe);

void BM_HostFdPortPipe(benchmark::State& state) {
    host_fd_loop(state, Channel::pipe_channel());
}
BENCHMARK(BM_HostFdPortPipe);

// fire() writes the port's eventfd and the loop drains it: the floor is BM_FloorEventfd.
void BM_HostEventPort(benchmark::State& state) {
    Loop loop;
    Dispatcher dispatcher(loop);
    EventBlock block;
    dispatcher.add(block);
    {
        AllocationCounter allocations(state);
        for (auto _ : state) {
            block.port->fire();
            // One iterate() per fire() must give exactly one run: 1,000 iterations have to leave
            // runs at 1,000, or the result is reported as an error.
            loop.iterate();
        }
    }
    if (block.runs != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("ran a different number of times than fired");
    }
    dispatcher.remove(block);
}
BENCHMARK(BM_HostEventPort);

}  // namespace

BENCHMARK_MAIN();
