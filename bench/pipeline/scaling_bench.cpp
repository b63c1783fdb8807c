// Per-frame cost of the scheduler with 1, 100 and 10,000 blocks: idle (not connected),
// fan-out (each fed by the source), and a chain listed in dependency order or consumers
// first. One iteration is one frame: one loop round in which the source runs (posted by
// itself, as the unpaced frame source is) and whatever it feeds. The cost must grow with
// the blocks that run, not with those that exist. The floor is one epoll_wait with time-out
// 0 on a set holding the same number of descriptors.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "vistrel/block.h"
#include "vistrel/runtime.h"
#include "vistrel/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Vistrel::Block;
using Vistrel::BlockConfiguration;
using Vistrel::Datatype;

// Posts its own next run, publishing a counter each time.
class Source : public Block {
  public:
    Source() : Block("source", BlockConfiguration{}) {
        out_ = add_outport(std::make_unique<Vistrel::OutPort<int>>("out", Datatype("i")));
        next_ = make_eventport("next");
    }
    void start() override { next_->post(); }
    bool process() override {
        out_->set(++count_);
        next_->post();
        return true;
    }
    Vistrel::OutPort<int>& out() { return *out_; }

  private:
    Vistrel::OutPort<int>* out_;
    Vistrel::EventPort* next_;
    int count_ = 0;
};

// Passes its input on. Each has an event port, so idle blocks have descriptors in the set.
class Relay : public Block {
  public:
    explicit Relay(std::string name) : Block(std::move(name), BlockConfiguration{}) {
        in_ = add_inport(std::make_unique<Vistrel::InPort<int>>("in", Datatype("i")));
        out_ = add_outport(std::make_unique<Vistrel::OutPort<int>>("out", Datatype("i")));
        make_eventport("poke");
    }
    bool process() override {
        if (const int* v = in_->get()) {
            out_->set(*v + 1);
        }
        return true;
    }
    Vistrel::InPort<int>& in() { return *in_; }
    Vistrel::OutPort<int>& out() { return *out_; }

  private:
    Vistrel::InPort<int>* in_;
    Vistrel::OutPort<int>* out_;
};

enum Shape { idle, fan_out, chain, chain_reversed };

void BM_Scheduler(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    const auto count = static_cast<std::size_t>(state.range(1));
    Vistrel::runtime::Loop loop;
    Vistrel::runtime::Dispatcher dispatcher(loop);
    Source source;
    std::vector<std::unique_ptr<Relay>> relays;
    for (std::size_t k = 0; k < count; ++k) {
        relays.push_back(std::make_unique<Relay>("r" + std::to_string(k)));
    }
    // Chain consumers first: added last-to-first, so add order is against dependencies.
    dispatcher.add(source);
    if (shape == chain_reversed) {
        for (std::size_t k = count; k-- > 0;) {
            dispatcher.add(*relays[k]);
        }
    } else {
        for (auto& r : relays) {
            dispatcher.add(*r);
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (shape == fan_out) {
            dispatcher.connect(source.out(), relays[k]->in(), "source.out", "r.in");
        } else if (shape == chain || shape == chain_reversed) {
            Vistrel::OutPortInternal& from =
                k == 0 ? static_cast<Vistrel::OutPortInternal&>(source.out())
                       : relays[k - 1]->out();
            dispatcher.connect(from, relays[k]->in(), "from", "to");
        }
    }
    dispatcher.refresh();
    source.start();
    for (int k = 0; k < 100; ++k) {
        loop.iterate(0ms);  // warm up: ranks, heap and vectors at their size
    }
    const std::uint64_t runs_before = dispatcher.runs(source);
    const std::uint64_t allocations = bench_support::allocations();
    {
        const bench_support::CountAllocations counting;
        for (auto _ : state) {
            loop.iterate(0ms);
        }
    }
    const double frames = static_cast<double>(dispatcher.runs(source) - runs_before);
    const auto made = bench_support::allocations() - allocations;
    state.counters["allocs_per_frame"] = static_cast<double>(made) / frames;
    state.counters["blocks_run_per_frame"] = shape == idle ? 1.0 : static_cast<double>(count + 1);
    if (made != 0) {
        state.SkipWithError("heap allocations in steady state");
    }
    for (auto& r : relays) {
        dispatcher.remove(*r);
    }
    dispatcher.remove(source);
}
BENCHMARK(BM_Scheduler)
    ->ArgNames({"shape", "blocks"})
    ->ArgsProduct({{idle, fan_out, chain, chain_reversed}, {1, 100, 10000}});

// One epoll_wait with time-out 0 on a set of that many idle eventfds and one ready one.
void BM_FloorEpollWait(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    Vistrel::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    std::vector<Vistrel::UniqueFd> fds;
    for (std::size_t k = 0; k < count + 1; ++k) {
        fds.emplace_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fds.back().get(), &ev);
    }
    epoll_event events[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(epoll_wait(epoll.get(), events, 64, 0));
    }
}
BENCHMARK(BM_FloorEpollWait)->ArgName("blocks")->Arg(1)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
