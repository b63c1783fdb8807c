#pragma once

// The thread a simulator serves its bus connection on, so that a client's synchronous call
// on the same bus is answered while the client waits.
//
// Each turn the thread runs the simulator's own round (serve what is due, dispatch the bus,
// say what to wait for) under the service's lock, then releases the lock and waits for the
// wake-up descriptor, the descriptors and the deadline the round gave.
//
// run() runs the work on the calling thread under the same lock, so that the work and a
// round never overlap. It first wakes the thread and waits until it has left its poll: a
// poll under way holds its own reference to every descriptor it watches, so a connection
// the work closes would otherwise stay open for its peer until that poll ended. The
// thread's next round then waits on what the work left. run_quietly() only takes the lock,
// for work that closes no descriptor the thread polls and changes no event or deadline it
// waits for. Called from the work itself, or from the round, both run the work at once.

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vistrel/unique_fd.h"

namespace sim {

class ServiceThread {
  public:
    struct Wait {
        std::vector<pollfd> fds;
        int timeout_ms = -1;  // -1: none
        void until_ms(int ms) { timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms); }
    };
    using Round = std::function<void(Wait&)>;

    // Throws std::system_error when the wake-up descriptor cannot be made.
    ServiceThread();
    ~ServiceThread();
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    void start(Round round);
    // Ends the thread after its current turn. Called again, does nothing; run() still
    // works afterwards (under the lock, with no thread to wait for).
    void stop();
    // What `work` throws comes through.
    template <typename Work>
    void run(Work&& work) const {
        const Parked parked(*this);
        work();
    }
    template <typename Work>
    void run_quietly(Work&& work) const {
        const Locked locked(*this);
        work();
    }

  private:
    // Takes the lock, unless this thread holds it already (nested work, or the round).
    struct Locked {
        explicit Locked(const ServiceThread& s);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        const ServiceThread& self;
        const bool nested;
        std::unique_lock<std::mutex> lock;
    };
    // Locked, with the thread out of its poll until the end.
    struct Parked {
        explicit Parked(const ServiceThread& s);
        ~Parked();
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;
        Locked locked;
    };
    void loop();
    void wake() const;

    Round round_;
    Vistrel::UniqueFd wake_;
    mutable std::mutex mutex_;
    // The thread in the lock; each thread only ever compares it with its own id.
    mutable std::atomic<std::thread::id> holder_{};
    // Under mutex_: the thread is in its poll; callers waiting to park it.
    bool polling_ = false;
    mutable int parking_ = 0;
    mutable std::condition_variable left_poll_;
    mutable std::condition_variable unparked_;
    bool stopping_ = false;
    std::thread thread_;
};

// Dispatches what `bus` has and adds its descriptor and deadline to `wait`. Returns false
// when the connection failed (the daemon went away); the caller stops serving it then.
bool serve_bus(sd_bus* bus, ServiceThread::Wait& wait);

}  // namespace sim
