#pragma once

// An API object: interface implementations, an executor that queues client work, and the
// stream operators that save and restore the property values.
//
// Lifecycle: build the interfaces (check_can_add_interface, then add_interface_internal),
// register the object (OmbrixHelper::add_object), watch executor()->event_fd() and call
// execute() when it is readable. Destruction unregisters the object; client work still
// queued is dropped (the transport answers it with an error). Everything runs on the
// owning block's thread.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <vector>

#include "ombrix/interface.h"
#include "ombrix/object_path.h"

namespace ombrix {

class API_Registry;

// Queued client work and the eventfd that tells the owner about it.
class Executor {
  public:
    Executor();
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Readable while work is queued.
    int event_fd() const { return fd_; }
    // Queues work for the next execute() and signals the descriptor. The work must not
    // throw.
    void post(std::function<void()> work);
    std::size_t pending() const { return queue_.size(); }

  private:
    friend class Object;
    // Takes the signal off the descriptor and runs what was queued before.
    void run();
    void drop();

    int fd_;
    std::vector<std::function<void()>> queue_;
    std::vector<std::function<void()>> running_;
};

class Object {
  public:
    Object();
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Raises invalid_argument when an interface of that name was added already, or when
    // the object is registered (its interfaces are then fixed).
    void check_can_add_interface(ConstString name) const;
    // Takes ownership; returns the implementation's address.
    provider::InterfaceImplementationBase* add_interface_internal(
        std::unique_ptr<provider::InterfaceImplementationBase> implementation);

    const std::vector<std::unique_ptr<provider::InterfaceImplementationBase>>& interfaces() const {
        return interfaces_;
    }
    provider::InterfaceImplementationBase* find_interface(ConstString name) const;

    const std::shared_ptr<Executor>& executor() const { return executor_; }
    // Runs all client work queued so far (writes, reads, method calls).
    void execute();

    // Where the object is registered (empty while it is not).
    const ObjectPath& path() const { return path_; }

  private:
    friend class API_Registry;

    std::vector<std::unique_ptr<provider::InterfaceImplementationBase>> interfaces_;
    std::shared_ptr<Executor> executor_;
    std::weak_ptr<API_Registry> registry_;
    ObjectPath path_;
};

// The stored-properties format (platform/ombrix/README.md): a versioned text of the
// values clients wrote. Writing sets failbit on the stream when it fails.
std::ostream& operator<<(std::ostream& out, const Object& object);
// Restores the values of a stream written by <<. A stream that is not readable raises
// std::ios_base::failure; any fault in the content raises invalid_argument or
// range_error, sets failbit on the stream (when that does not throw) and restores nothing.
std::istream& operator>>(std::istream& in, Object& object);

}  // namespace ombrix
