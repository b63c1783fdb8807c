/*
 * Runs a round callback on its own thread, then polls the descriptors that round asked for, and
 * repeats until stop(). The mutex is held during a round and released for the poll, which is when
 * Locked gets in; Parked also keeps the thread from polling. An eventfd in slot 0 ends a poll
 * early.
 */
#include "service_thread.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace sim {

ServiceThread::ServiceThread() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) {
        throw std::system_error(errno, std::generic_category(), "Simulator eventfd");
    }
}

ServiceThread::~ServiceThread() {
    stop();
}

// A call made from inside a round finds its own id in holder_ and skips the mutex it already
// holds, which would deadlock. Relaxed order is enough: a thread can match only an id it stored
// itself.
ServiceThread::Locked::Locked(const ServiceThread& s)
    : self(s),
      nested(s.holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()),
      lock(s.mutex_, std::defer_lock) {
    if (!nested) {
        lock.lock();
        self.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

ServiceThread::Locked::~Locked() {
    if (!nested) {
        self.holder_.store(std::thread::id(), std::memory_order_relaxed);
    }
}

ServiceThread::Parked::Parked(const ServiceThread& s) : locked(s) {
    if (locked.nested) {
        return;
    }
    // Raised before the wait, so the loop stays out of another round once it leaves poll.
    ++s.parking_;
    while (s.polling_) {
        s.wake();
        s.left_poll_.wait(locked.lock);
    }
}

ServiceThread::Parked::~Parked() {
    const ServiceThread& s = locked.self;
    if (!locked.nested && --s.parking_ == 0) {
        s.unparked_.notify_one();
    }
}

void ServiceThread::start(Round round) {
    round_ = std::move(round);
    thread_ = std::thread([this] { loop(); });
}

void ServiceThread::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
}

// The eventfd keeps its count, so a wake sent just before poll begins still ends it.
void ServiceThread::wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}

void ServiceThread::loop() {
    Wait wait;
    std::unique_lock lock(mutex_);
    for (;;) {
        unparked_.wait(lock, [this] { return parking_ == 0; });
        if (stopping_) {
            return;
        }
        holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        wait.fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        wait.timeout_ms = -1;
        round_(wait);
        holder_.store(std::thread::id(), std::memory_order_relaxed);
        polling_ = true;
        lock.unlock();
        if (poll(wait.fds.data(), wait.fds.size(), wait.timeout_ms) > 0 &&
            (wait.fds[0].revents & POLLIN) != 0) {
            std::uint64_t drained = 0;
            (void)!read(wake_.get(), &drained, sizeof drained);
        }
        lock.lock();
        polling_ = false;
        left_poll_.notify_all();
    }
}

bool serve_bus(sd_bus* bus, ServiceThread::Wait& wait) {
    int r = 0;
    // Drained first, because the events and timeout asked for below depend on what processing left
    // pending.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    const int events = sd_bus_get_events(bus);
    const int fd = sd_bus_get_fd(bus);
    if (r < 0 || events < 0 || fd < 0) {
        return false;
    }
    wait.fds.push_back(pollfd{fd, static_cast<short>(events), 0});
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t at = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        // Rounded up, so poll does not return before the deadline and spin: 1500 us left gives 2
        // ms. A deadline already past gives 0.
        const std::uint64_t ms = until > at ? (until - at + 999) / 1000 : 0;
        wait.until_ms(static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
    }
    return true;
}

}  // namespace sim
