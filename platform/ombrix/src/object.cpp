/*
 * Keeps an object's interface implementations and the queue of work that execute() runs on its
 * caller's thread. The queue signals through an eventfd: post() makes the descriptor readable, and
 * run() resets it and works off what was queued so far. Interfaces can be added only while the
 * object has no path, that is, while it is not registered.
 */
#include "ombrix/object.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "ombrix/registry.h"

namespace ombrix {

Executor::Executor() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Executor::~Executor() {
    drop();
    ::close(fd_);
}

void Executor::post(std::function<void()> work) {
    queue_.push_back(std::move(work));
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void Executor::run() {
    // Drained first, so that work queued while running signals again.
    std::uint64_t count = 0;
    // One read takes the whole count, so three posts need one read. The descriptor is
    // non-blocking, so run() with nothing queued returns at once.
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
    // Work that posts more work adds to queue_, not to the vector being iterated; the new work
    // waits for the next run().
    running_.swap(queue_);
    for (auto& work : running_) {
        work();
    }
    running_.clear();
}

void Executor::drop() {
    // The work's own destructors answer what they held.
    std::vector<std::function<void()>> dropped;
    dropped.swap(queue_);
    dropped.clear();
}

Object::Object() : executor_(std::make_shared<Executor>()) {}

// Unregisters first, so that the transport stops queueing requests for this object, then drops
// what is left in the queue.
Object::~Object() {
    if (auto registry = registry_.lock()) {
        registry->remove_object(*this);
    }
    executor_->drop();
}

void Object::check_can_add_interface(ConstString name) const {
    if (!path_.empty()) {
        throw invalid_argument("Cannot add interface '" + std::string(name) +
                               "' to a registered object");
    }
    if (find_interface(name) != nullptr) {
        throw invalid_argument("Interface '" + std::string(name) + "' already added");
    }
}

provider::InterfaceImplementationBase* Object::add_interface_internal(
    std::unique_ptr<provider::InterfaceImplementationBase> implementation) {
    if (!implementation) {
        throw invalid_argument("No interface implementation");
    }
    check_can_add_interface(implementation->name());
    implementation->internal_set_parent_object(this);
    interfaces_.push_back(std::move(implementation));
    return interfaces_.back().get();
}

provider::InterfaceImplementationBase* Object::find_interface(ConstString name) const {
    for (const auto& implementation : interfaces_) {
        if (implementation->name() == name) {
            return implementation.get();
        }
    }
    return nullptr;
}

void Object::execute() {
    executor_->run();
}

}  // namespace ombrix
