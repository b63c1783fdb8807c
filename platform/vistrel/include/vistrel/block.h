#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vistrel/configuration.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"
#include "vistrel/source_location.h"

namespace Vistrel {

class Block;
class PStore;
// Anything the runtime can hold in a pipeline: a block or a superblock.
using Container = Block;

// An owning pointer that also keeps the shared library that made the object loaded for as
// long as the object lives (the library is released after the object).
template <class T>
class UniqueDlPtr {
  public:
    UniqueDlPtr() = default;
    explicit UniqueDlPtr(std::unique_ptr<T> object, std::shared_ptr<void> library = nullptr)
        : library_(std::move(library)), object_(std::move(object)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    UniqueDlPtr(UniqueDlPtr<U>&& other)  // NOLINT: converting like unique_ptr
        : library_(std::move(other.library_)), object_(std::move(other.object_)) {}
    UniqueDlPtr(UniqueDlPtr&&) noexcept = default;
    UniqueDlPtr& operator=(UniqueDlPtr&& other) noexcept {
        object_ = std::move(other.object_);
        library_ = std::move(other.library_);
        return *this;
    }
    ~UniqueDlPtr() { object_.reset(); }

    T* get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return static_cast<bool>(object_); }
    const std::shared_ptr<void>& library() const { return library_; }

  private:
    template <class U>
    friend class UniqueDlPtr;
    std::shared_ptr<void> library_;
    std::unique_ptr<T> object_;
};

template <class T, class... Args>
UniqueDlPtr<T> make_unique_dl(Args&&... args) {
    return UniqueDlPtr<T>(std::make_unique<T>(std::forward<Args>(args)...));
}

// A port as the inventory lists it.
struct PortInfo {
    std::string name;
    std::string datatype;
};

struct FdPortInfo {
    std::string name;
    int fd;
    EventMask mask;
};

// A connection inside a superblock, from an output of one child to an input of another.
struct Connection {
    Block* from;
    std::string from_port;
    Block* to;
    std::string to_port;
    SourceLocation where;
};

// Base of every block. The block owns its ports; the pointers that add_inport,
// add_outport, make_fdport and make_eventport return stay valid for the block's life.
// The host calls every operation, and dispatches the bus, on one thread.
class Block {
  public:
    Block(std::string name, const BlockConfiguration& config);
    // Makes the ports of the table first (see add_ports()), before any member of the block.
    Block(std::string name, const BlockConfiguration& config, std::span<const PortSpec> ports);
    virtual ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Facts about the block, returned to the host after construction.
    virtual BlockConfiguration setup(const BlockConfiguration& config);
    virtual const std::string& get_name() const;
    virtual void set_name(std::string name);
    virtual InPortInternal* get_inport(std::string_view name);
    virtual std::vector<std::string> get_inport_names() const;
    virtual OutPortInternal* get_outport(std::string_view name);
    virtual std::vector<std::string> get_outport_names() const;
    // The blocks the host runs: a plain block yields itself, a superblock its leaves.
    virtual std::vector<Block*> get_blocks();
    virtual std::vector<Block*> children();
    virtual std::vector<Connection> get_connections() const;
    virtual std::vector<PortInfo> get_inports_info() const;
    virtual std::vector<PortInfo> get_outports_info() const;
    virtual std::vector<FdPortInfo> get_fdports_info() const;
    virtual void start();
    virtual void stop();
    virtual bool process() = 0;
    // Returns whether the block took the new configuration.
    virtual bool reconfigure(const BlockConfiguration& old_config,
                             const BlockConfiguration& new_config);

    const BlockConfiguration& get_config() const { return config_; }
    // The host's persistent store.
    PStore& pstore() const;

    // For the runtime: the block's own ports (a superblock's children keep theirs).
    const std::vector<std::unique_ptr<InPortProvider>>& own_inports() const { return inports_; }
    const std::vector<std::unique_ptr<OutPortInternal>>& own_outports() const { return outports_; }
    const std::vector<std::unique_ptr<FdPort>>& own_fdports() const { return fdports_; }
    const std::vector<std::unique_ptr<EventPort>>& own_eventports() const { return eventports_; }
    // Bumped whenever a port is added, so the runtime knows to look again.
    unsigned port_epoch() const { return port_epoch_; }

  protected:
    template <class P>
    P* add_inport(std::unique_ptr<P> port) {
        static_assert(std::is_base_of_v<InPortProvider, P>);
        P* raw = port.get();
        inports_.push_back(std::move(port));
        ++port_epoch_;
        return raw;
    }
    template <class P>
    P* add_outport(std::unique_ptr<P> port) {
        static_assert(std::is_base_of_v<OutPortInternal, P>);
        P* raw = port.get();
        outports_.push_back(std::move(port));
        ++port_epoch_;
        return raw;
    }
    FdPort* make_fdport(std::string name, int fd, EventMask mask);
    EventPort* make_eventport(std::string name);
    // Makes the table's in, out and event ports in table order; fd ports are left to the
    // block, which has their descriptors.
    void add_ports(std::span<const PortSpec> table);
    // One of the block's own ports by name, as its type (InPort<T>, OutPort<T>, EventPort).
    // Throws std::logic_error when it has none such: a table and its block disagree.
    template <class P>
    P* own_port(std::string_view name) const {
        P* found = nullptr;
        if constexpr (std::is_base_of_v<InPortInternal, P>) {
            for (const auto& p : inports_) {
                if (p->get_inport_internal().get_name() == name) {
                    found = dynamic_cast<P*>(p.get());
                }
            }
        } else if constexpr (std::is_base_of_v<OutPortInternal, P>) {
            for (const auto& p : outports_) {
                if (p->get_name() == name) {
                    found = dynamic_cast<P*>(p.get());
                }
            }
        } else {
            static_assert(std::is_same_v<P, EventPort>);
            for (const auto& p : eventports_) {
                if (p->get_name() == name) {
                    found = p.get();
                }
            }
        }
        if (found == nullptr) {
            throw std::logic_error("block '" + name_ + "' has no port '" + std::string(name) +
                                   "' of that type");
        }
        return found;
    }
    // The same into a member: bind_port(dioptre_out_, "dioptre_out").
    template <class P>
    void bind_port(P*& member, std::string_view name) const {
        member = own_port<P>(name);
    }

  private:
    std::string name_;
    BlockConfiguration config_;
    std::vector<std::unique_ptr<InPortProvider>> inports_;
    std::vector<std::unique_ptr<OutPortInternal>> outports_;
    std::vector<std::unique_ptr<FdPort>> fdports_;
    std::vector<std::unique_ptr<EventPort>> eventports_;
    unsigned port_epoch_ = 0;
};

}  // namespace Vistrel
