#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vistrel {

// Writes what the connection still has queued, for at most its method-call time-out, then
// closes it and drops the reference. sd_bus_flush has no bound: it waits for the reply to
// Hello and for room in a full socket forever, so a stopped daemon would hold the caller.
void flush_close_unref(sd_bus* bus) noexcept;

// Waits until a started connection has authenticated and had its Hello answered, for at
// most `timeout_usec`: sd-bus itself would wait its authentication time-out (90 s) on a
// daemon that does not answer. 0 when ready, else a negative errno (-ETIMEDOUT).
int wait_until_ready(sd_bus* bus, std::uint64_t timeout_usec) noexcept;

// Owners of sd-bus objects: each releases its reference on destruction.
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct BusUnref {
    void operator()(sd_bus* b) const { flush_close_unref(b); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// A failed synchronous bus call: the sd-bus error it carries (its name maps to an errno
// through sd_bus_error_get_errno) and a text.
class SDBusError : public std::runtime_error {
  public:
    SDBusError(const sd_bus_error& error, const std::string& text);
    // An error that has only an errno (the call could not be made at all).
    SDBusError(int errno_value, const std::string& text);

    const sd_bus_error& error() const { return *error_; }
    int get_errno() const { return sd_bus_error_get_errno(error_.get()); }

  private:
    std::shared_ptr<sd_bus_error> error_;
};

// The host's connection to the bus, dispatched by the host's loop. The two calls block the
// calling thread for at most the bus time-out and throw SDBusError on any failure.
class Bus {
  public:
    virtual ~Bus() = default;
    // Time-out of the synchronous calls, in microseconds.
    virtual std::uint64_t timeout_usec() const = 0;
    // `types` and the arguments after it are those of sd_bus_message_append.
    virtual void call_method(const char* destination, const char* path, const char* interface,
                             const char* member, MessagePtr& reply, const char* types, ...) = 0;
    // The reply is positioned at the value, of D-Bus type `type`.
    virtual void get_property(const char* destination, const char* path, const char* interface,
                              const char* property, MessagePtr& reply, const char* type) = 0;
    virtual sd_bus* get_bus() = 0;
};

// Counts a signal dropped because its sender is not the connection that owns the name of
// the service it claims to come from, for the host's run report.
void count_dropped_signal();

}  // namespace Vistrel
