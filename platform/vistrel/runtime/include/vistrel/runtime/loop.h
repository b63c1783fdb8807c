#pragma once

// The event loop: one thread, one epoll.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vistrel/bus.h"
#include "vistrel/runtime/tracer.h"
#include "vistrel/unique_fd.h"

namespace Vistrel::runtime {

// Told by the loop on every round; the Dispatcher is one.
class LoopClient {
  public:
    virtual ~LoopClient() = default;
    // Before each wait (look for new sources here).
    virtual void prepare() {}
    // Whether there is work that must not wait for a descriptor.
    virtual bool has_pending() const = 0;
    // After each wake-up and dispatch of the ready sources.
    virtual void dispatch_pending() = 0;
    // Before a wait that may block (its time-out is not 0): a place to flush output.
    virtual void before_wait() {}
};

// One thread, one epoll. Sources are removed by destroying their handle, which is safe
// at any time, also from inside a handler while the loop dispatches; no handle may
// outlive the loop.
class Loop {
  public:
    using Clock = std::chrono::steady_clock;
    // Gets the epoll events that were reported.
    using Handler = std::function<void(std::uint32_t events)>;

    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    class Watch {
      public:
        Watch() = default;
        ~Watch() { reset(); }
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        void reset();
        explicit operator bool() const { return loop_ != nullptr; }

      private:
        friend class Loop;
        Watch(Loop* loop, void* source) : loop_(loop), source_(source) {}
        Loop* loop_ = nullptr;
        void* source_ = nullptr;
    };

    // Watches a descriptor (level-triggered) for `events` (EPOLLIN, EPOLLOUT); hang-up
    // and error are always reported. Several watches may share a descriptor. The
    // descriptor must stay open while the watch lives. Throws std::system_error.
    [[nodiscard]] Watch watch_fd(int fd, std::uint32_t events, Handler handler);

    // Calls `handler` once, from the loop, when `due` has passed.
    [[nodiscard]] Watch add_timer(Clock::time_point due, std::function<void()> handler);

    // Dispatches an sd-bus connection: its descriptor, its events and its time-out. One
    // bus at a time; it must outlive the attachment. A failing bus is logged (level 1)
    // and detached.
    void attach_bus(sd_bus* bus);
    void detach_bus();
    sd_bus* bus() const { return bus_; }

    // Null for none; the tracer must outlive its use.
    void set_tracer(Tracer* tracer) { tracer_ = tracer; }
    Tracer* tracer() const { return tracer_; }

    void add_client(LoopClient* client);
    void remove_client(LoopClient* client);

    // One round: waits at most `max_wait` (negative: no bound) for a source, dispatches
    // what is ready, the bus, due timers and the clients' pending work.
    void iterate(std::chrono::milliseconds max_wait = std::chrono::milliseconds(-1));

    // Safe from any thread and from a signal handler.
    void request_stop() noexcept;
    bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // Each returns when a stop is requested (and then clears the request).
    void run();
    // Returns whether `done` held; it is tested before the first round and after each.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void run_for(std::chrono::milliseconds duration);

    struct Source;
    struct FdEntry;

  private:
    struct DispatchScope;
    void remove(void* source);
    void update_interest(FdEntry& entry);
    void prepare_bus();
    void dispatch_bus();
    void dispatch_timers();
    int wait_timeout(std::chrono::milliseconds max_wait, bool pending);
    void fail_bus(const char* what, int error);
    void collect_garbage();

    UniqueFd epoll_;
    UniqueFd stop_fd_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<FdEntry> stop_entry_;
    std::unique_ptr<FdEntry> bus_entry_;
    std::unordered_map<int, std::unique_ptr<FdEntry>> entries_;
    std::vector<std::unique_ptr<Source>> timers_;
    std::vector<LoopClient*> clients_;
    sd_bus* bus_ = nullptr;
    Tracer* tracer_ = nullptr;
    int bus_fd_ = -1;
    std::uint32_t bus_events_ = 0;
    bool bus_ready_ = false;
    std::uint64_t bus_due_usec_ = UINT64_MAX;
    int dispatching_ = 0;
    std::vector<std::unique_ptr<FdEntry>> dead_entries_;
    std::vector<std::unique_ptr<Source>> dead_sources_;
};

}  // namespace Vistrel::runtime
