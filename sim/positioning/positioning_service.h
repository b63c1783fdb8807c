#pragma once

// Simulator of the positioning service's auto-rotation property, a real service on a bus
// given by its address.
//
// It has its own connection and its own thread, so a client's synchronous call on the same
// bus (a block constructor reading the property) is answered while the client waits. For
// each channel it serves the object "/com/velk/Positioning/AutoRotation/<channel>" with the
// interface com.velk.Positioning.AutoRotation and the int32 property AutoRotation
// (org.freedesktop.DBus.Properties Get and GetAll; Set is refused, the property is
// read-only), and it owns the name com.velk.Positioning.AutoRotation.
//
// Every public operation may be called from any thread. The ones that send something
// return after the bus daemon has routed it, so whatever a client receives afterwards
// from any connection comes after it.
//
// Fault modes: not on the bus, and Get/GetAll answering with an error, without a value, or
// with a value of another type; besides the normal change signal it can emit ones that
// carry other properties only, the property as another type, or a malformed body.
// ForgedSender is a second connection emitting change signals on the same objects.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service_thread.h"
#include "vistrel/bus.h"

namespace sim {

inline constexpr const char* kPositioningName = "com.velk.Positioning.AutoRotation";
inline constexpr const char* kPositioningInterface = "com.velk.Positioning.AutoRotation";
inline constexpr const char* kAutoRotationProperty = "AutoRotation";

// "/com/velk/Positioning/AutoRotation/" + channel in decimal.
std::string auto_rotation_path(int channel);

class PositioningService {
  public:
    struct Options {
        std::vector<int> channels{0};
        // Initial value on every channel.
        std::int32_t value = 0;
        // False: connected and serving its objects, but without the name, so that calls
        // to the name fail as for a service that is not there.
        bool on_bus = true;
        // Bound on each call the simulator makes (its routing round trips among them), so
        // that a stopped bus daemon holds a caller no longer than this.
        std::uint64_t call_timeout_usec = 5'000'000;
    };

    // How Get and GetAll answer for AutoRotation.
    enum class Reply {
        value,       // the int32
        error,       // the error set with reply_error()
        no_value,    // an empty method return
        wrong_type,  // the property as a string
    };

    // Change signals with a fault.
    enum class Malformed {
        no_arguments,     // empty body
        interface_only,   // "s": the dictionary is missing
        int_first,        // "ia{sv}as": an int where the interface name belongs
        other_dictionary  // "sa{si}as": values not in variants
    };

    // Throws std::runtime_error when it cannot connect or take the name.
    explicit PositioningService(const std::string& address);
    PositioningService(const std::string& address, Options options);
    ~PositioningService();
    PositioningService(const PositioningService&) = delete;
    PositioningService& operator=(const PositioningService&) = delete;

    // Stores the value and emits PropertiesChanged carrying it, also when it is unchanged.
    // Throws std::invalid_argument for a channel that is not served.
    void set_value(int channel, std::int32_t value);
    // Stores the value without telling anyone.
    void set_value_quietly(int channel, std::int32_t value);
    std::int32_t value(int channel) const;

    void reply_normally() { set_reply(Reply::value); }
    // `name` is a D-Bus error name ("org.freedesktop.DBus.Error.AccessDenied").
    void reply_error(const std::string& name, const std::string& message);
    void reply_without_value() { set_reply(Reply::no_value); }
    void reply_wrong_type() { set_reply(Reply::wrong_type); }

    // PropertiesChanged with other properties only ("Speed", "Mode").
    void emit_other_properties(int channel);
    // PropertiesChanged with AutoRotation as a string.
    void emit_wrong_type(int channel);
    void emit_malformed(int channel, Malformed kind);
    // PropertiesChanged that only lists AutoRotation as invalidated.
    void emit_invalidated(int channel);

    // Takes or gives up the well-known name at run time.
    void take_name();
    void release_name();

    // The connection's unique name (":1.N").
    std::string unique_name() const;
    // Get and GetAll requests received for AutoRotation's interface, over all channels.
    std::uint64_t get_calls() const { return get_calls_.load(); }

  private:
    struct Channel {
        PositioningService* service;
        int number;
        std::string path;
        std::int32_t value;
        Vistrel::SlotPtr slot;
    };

    void set_reply(Reply reply);
    // Runs `work` under the service's lock (see service_thread.h); rethrows what it throws.
    template <typename Work>
    void run(Work&& work) const {
        thread_.run(work);
    }
    Channel& channel(int number);
    const Channel& channel(int number) const;
    // Under the lock.
    void emit(const Channel& channel, const std::function<void(sd_bus_message*)>& body);
    void wait_routed();
    static int on_message(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int answer(Channel& channel, sd_bus_message* m);

    Vistrel::BusPtr bus_;
    std::string unique_name_;
    std::map<int, std::unique_ptr<Channel>> channels_;
    Reply reply_ = Reply::value;
    std::string error_name_;
    std::string error_message_;
    std::atomic<std::uint64_t> get_calls_{0};

    bool connected_ = true;
    // Last, so that it stops first.
    ServiceThread thread_;
};

// A client of its own on the bus, without any name, that emits PropertiesChanged on the
// service's objects as if it were the service. Used from one thread at a time.
class ForgedSender {
  public:
    explicit ForgedSender(const std::string& address, std::uint64_t call_timeout_usec = 5'000'000);

    void emit_value(int channel, std::int32_t value);
    std::string unique_name() const;

  private:
    Vistrel::BusPtr bus_;
};

}  // namespace sim
