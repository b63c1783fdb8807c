#pragma once

// The thread a simulator serves its bus connection on, so that a client's synchronous call
// on the same bus is answered while the client waits.
//
// Each turn the thread runs the work handed to it by run(), then the simulator's own round
// (serve what is due, dispatch the bus, say what to wait for), then waits for the wake-up
// descriptor, the descriptors and the deadline the round gave. run() may be called from any
// thread, the service thread included (then the work runs at once).

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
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
    // Runs what is queued, then ends the thread. Called again, does nothing.
    void stop();
    // Runs `work` on the thread and returns when it is done; rethrows what it throws.
    void run(const std::function<void()>& work) const;

  private:
    void loop();
    void wake() const;

    Round round_;
    Vistrel::UniqueFd wake_;
    mutable std::mutex mutex_;
    mutable std::vector<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Dispatches what `bus` has and adds its descriptor and deadline to `wait`. Returns false
// when the connection failed (the daemon went away); the caller stops serving it then.
bool serve_bus(sd_bus* bus, ServiceThread::Wait& wait);

}  // namespace sim
