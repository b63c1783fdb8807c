#pragma once

#include <cstdint>
#include <string>

#include "vistrel/datatype.h"
#include "vistrel/unique_fd.h"

namespace Vistrel {

class OutPortInternal;

// Told by an output port each time it is set; the runtime uses it to schedule the blocks
// connected to that output. Called on the thread that set the port.
class OutPortListener {
  public:
    virtual ~OutPortListener() = default;
    virtual void on_output_set(OutPortInternal& port) = 0;
};

// Common base of every port a block owns. is_triggered() tells whether the port has
// something new for the block's current run.
class Port {
  public:
    Port(std::string name, Datatype datatype)
        : name_(std::move(name)), datatype_(std::move(datatype)) {}
    virtual ~Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    const std::string& get_name() const { return name_; }
    const Datatype& get_datatype() const { return datatype_; }

    virtual bool is_triggered() const = 0;

  private:
    std::string name_;
    Datatype datatype_;
};

// Holds the record last published, type-erased. A set() copies the record into the port
// and bumps its generation; inputs compare generations to know whether it is new.
class OutPortInternal : public Port {
  public:
    OutPortInternal(std::string name, Datatype datatype)
        : Port(std::move(name), std::move(datatype)) {}

    // The record held by the port (a default-constructed one before the first set).
    virtual const void* data() const = 0;
    // Number of set() calls so far.
    std::uint64_t generation() const { return generation_; }
    // Set since the owning block's run began (the runtime resets this after each run).
    bool is_triggered() const override { return generation_ != seen_generation_; }

    // Runtime hooks.
    void set_listener(OutPortListener* listener) { listener_ = listener; }
    void consume() { seen_generation_ = generation_; }
    // The generation the last consume() took.
    std::uint64_t consumed_generation() const { return seen_generation_; }

  protected:
    void mark_updated() {
        ++generation_;
        if (listener_ != nullptr) {
            listener_->on_output_set(*this);
        }
    }

  private:
    std::uint64_t generation_ = 0;
    std::uint64_t seen_generation_ = 0;
    OutPortListener* listener_ = nullptr;
};

class InPortInternal;

// What add_inport() takes: something that yields an input port.
class InPortProvider {
  public:
    virtual ~InPortProvider() = default;
    virtual InPortInternal& get_inport_internal() = 0;
};

// An input, connected to at most one output. It reads the record straight from that
// output; it is triggered in the run after the output was set, and not again until the
// output is set again. `triggers_run`: a new value on this input asks for a run of the
// block (when false the block only sees the value in runs caused by something else).
class InPortInternal : public Port, public InPortProvider {
  public:
    InPortInternal(std::string name, Datatype datatype, bool triggers_run)
        : Port(std::move(name), std::move(datatype)), triggers_run_(triggers_run) {}

    InPortInternal& get_inport_internal() override { return *this; }

    bool triggers_run() const { return triggers_run_; }
    const OutPortInternal* source() const { return source_; }

    // The current record, null while unconnected or before the first set.
    const void* data() const {
        return source_ != nullptr && source_->generation() != 0 ? source_->data() : nullptr;
    }
    bool is_triggered() const override {
        return source_ != nullptr && source_->generation() != seen_generation_;
    }

    // Runtime hooks. connect() does not check datatypes; the runtime does, with context.
    void connect(const OutPortInternal* source) {
        source_ = source;
        seen_generation_ = 0;
    }
    void consume() { seen_generation_ = source_ != nullptr ? source_->generation() : 0; }
    // Consumes up to a generation taken before the run, so that a set during the run (an
    // output of the block itself) is new to the next one.
    void consume(std::uint64_t generation) { seen_generation_ = generation; }
    // The source's generation the last consume took (0 after connect()).
    std::uint64_t consumed_generation() const { return seen_generation_; }

  private:
    bool triggers_run_;
    const OutPortInternal* source_ = nullptr;
    std::uint64_t seen_generation_ = 0;
};

// Typed input. T must have the layout that the datatype's signature gives; that, not the
// C++ type, is what makes two ports from different libraries compatible.
template <class T>
class InPort : public InPortInternal {
  public:
    InPort(std::string name, Datatype datatype, bool triggers_run = true)
        : InPortInternal(std::move(name), std::move(datatype), triggers_run) {}

    const T* get() const { return static_cast<const T*>(data()); }
};

// Typed output holding its own copy of the record last published.
template <class T>
class OutPort : public OutPortInternal {
  public:
    OutPort(std::string name, Datatype datatype)
        : OutPortInternal(std::move(name), std::move(datatype)) {}

    void set(const T& value) {
        value_ = value;
        mark_updated();
    }
    // Publishes the record it holds once more, as set() with that record would, without
    // copying it (a large record repeated frame after frame).
    void set_again() { mark_updated(); }
    const T& get() const { return value_; }
    const void* data() const override { return &value_; }

  private:
    T value_{};
};

// Readiness bits of an fd port.
enum EventMask : std::uint32_t {
    EVENT_READABLE = 1,
    EVENT_WRITABLE = 2,
};

// Runs the owning block when its descriptor is ready. The descriptor stays owned by
// whoever made it; the port only watches it.
class FdPort : public Port {
  public:
    FdPort(std::string name, int fd, EventMask mask)
        : Port(std::move(name), Datatype("fd")), fd_(fd), mask_(mask) {}

    int fd() const { return fd_; }
    EventMask mask() const { return mask_; }
    bool is_triggered() const override { return ready_; }

    // Runtime hook: ready for the coming run, cleared after it.
    void set_ready(bool ready) { ready_ = ready; }

  private:
    int fd_;
    EventMask mask_;
    bool ready_ = false;
};

class EventPort;

// Told by an event port posted on the loop's thread; the runtime schedules the owner.
class EventPortListener {
  public:
    virtual ~EventPortListener() = default;
    virtual void on_post(EventPort& port) = 0;
};

// fire() asks for a run of the owning block. Backed by an eventfd so that it may be fired
// from any thread; several fires before the run give one run.
// post() asks the same from the thread that runs the block (its own process(), say)
// without touching the descriptor: the run comes in the loop's next round, after the
// loop has looked at its descriptors. Where no runtime listens, post() fires.
class EventPort : public Port {
  public:
    explicit EventPort(std::string name);

    void fire();
    void post();
    bool is_triggered() const override { return triggered_; }

    // Runtime hooks: the eventfd to watch; drain() reads it and marks the port triggered
    // when it had been fired; set_triggered() for a post; clear() after the run.
    int fd() const { return fd_.get(); }
    bool drain();
    void set_triggered() { triggered_ = true; }
    void clear() { triggered_ = false; }
    void set_listener(EventPortListener* listener) { listener_ = listener; }

  private:
    UniqueFd fd_;
    bool triggered_ = false;
    EventPortListener* listener_ = nullptr;
};

}  // namespace Vistrel
