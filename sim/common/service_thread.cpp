#include "service_thread.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <future>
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

void ServiceThread::wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
}

void ServiceThread::run(const std::function<void()>& work) const {
    if (std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    std::promise<void> done;
    auto result = done.get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back([&work, &done] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    wake();
    result.get();
}

void ServiceThread::loop() {
    Wait wait;
    for (;;) {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ && queue_.empty()) {
                return;
            }
            work.swap(queue_);
        }
        for (auto& item : work) {
            item();
        }
        wait.fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        wait.timeout_ms = -1;
        round_(wait);
        if (poll(wait.fds.data(), wait.fds.size(), wait.timeout_ms) > 0 &&
            (wait.fds[0].revents & POLLIN) != 0) {
            std::uint64_t drained = 0;
            (void)!read(wake_.get(), &drained, sizeof drained);
        }
    }
}

bool serve_bus(sd_bus* bus, ServiceThread::Wait& wait) {
    int r = 0;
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
        const std::uint64_t ms = until > at ? (until - at + 999) / 1000 : 0;
        wait.until_ms(static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
    }
    return true;
}

}  // namespace sim
