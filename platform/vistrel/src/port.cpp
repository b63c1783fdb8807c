/*
 * Implements event ports on a non-blocking eventfd: fire() makes it readable, and drain() empties
 * it and records the trigger. post() goes to a listener if there is one and otherwise fires
 * directly.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "vistrel/port.h"

namespace Vistrel {

EventPort::EventPort(std::string name)
    : Port(std::move(name), Datatype("event")), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd for event port");
    }
}

void EventPort::fire() {
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, i.e. a run is pending anyway.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void EventPort::post() {
    if (listener_ != nullptr) {
        listener_->on_post(*this);
    } else {
        fire();
    }
}

bool EventPort::drain() {
    // A read resets the counter, so three fires before it make one trigger. If nothing is pending
    // the read fails, and an earlier triggered_ is kept.
    std::uint64_t count = 0;
    if (::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count) &&
        count != 0) {
        triggered_ = true;
    }
    return triggered_;
}

}  // namespace Vistrel
