#pragma once

// Simulator of the optics service: a real D-Bus service on a bus given by its address, on
// its own connection and thread (so that a block's synchronous call on the same bus is
// answered while the block waits).
//
// One object path carries the six interfaces, at one well-known name:
//   com.velk.Optics2      properties ResetStatus s, OpticsName s, CurrentLensId i;
//                         method GetCalibrationDataPath -> s; signal FocusPositionResetDone
//   com.velk.Focus1       properties ControllableFocus b, MinDioptre d, MaxDioptre d;
//                         method GetDioptreHandle -> h
//   com.velk.Iris1        property IrisType s; method GetFNumberHandle -> h
//   com.velk.Zoom1        properties MaxMagnification d, ZoomTraceEnabled b;
//                         method GetMagnification -> d
//   com.velk.DayNight1    properties ControllableDayNight b, DayNightMode s; methods
//                         GetDayNight -> s, GetDayNightMode -> s, SetEnvironmentState(s);
//                         signal DayNightChanged(s, s, d)
//   com.velk.LightSensor1 methods GetLightMeasure -> d, GetLightMeasureHandle -> h
// plus org.freedesktop.DBus.Properties (Get, GetAll; Set refused) and Introspectable.
// Values come from the OpticsFacts. Members are named "<interface>.<member>" below (for
// instance "com.velk.Zoom1.GetMagnification" or "com.velk.Focus1.MinDioptre").
//
// Each handle call makes a fresh socketpair and returns one end; the other end is served by
// the scripted opticsd peer (sim/opticsd_peer) under the service's lock: focus moves are
// answered "OK" (and "COMPLETE" by the lens model, or one step later without one),
// f-number requests "OK", and light measures go out on demand.
//
// With a lens (Options::lens) the service runs a LensModel: tick() writes the optics caches
// through the datacache stand-in (see lens_model.h).
//
// Fault modes: not on the bus (serving, but without the name), an error reply, a value of
// another type, or a reply later than a given delay, per member; malformed signal bodies
// (emit_signal with any body); a restart (the connection closes, a new one takes the name).
// A handle below 1 cannot be sent: D-Bus carries descriptors, and the receiver always gets a
// valid one.
//
// Every public operation may be called from any thread; it runs on the calling thread under
// the service's lock (see service_thread.h), never beside the service thread's own round,
// and returns when done. Operations that send something return after the bus daemon routed
// it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lens_model.h"
#include "opticsd_peer.h"
#include "service_thread.h"
#include "vistrel/bus.h"

namespace sim {

// The kinds of opticsd peer a handle method hands out.
enum class PeerKind;

inline constexpr const char* kOpticsService = "com.velk.Optics";
inline constexpr const char* kOpticsPath = "/com/velk/Optics";

struct OpticsFacts {
    bool controllable_focus = true;
    bool controllable_day_night = true;
    std::string reset_status = "ready";
    std::string optics_name = "SimLens";
    std::int32_t current_lens_id = 1;
    std::string calibration_data_path;
    double min_dioptre = 0.0;
    double max_dioptre = 3.0;
    std::string iris_type = "P";
    double magnification = 1.0;
    double max_magnification = 20.0;
    bool zoom_trace_enabled = true;
    std::string day_night = "day";
    std::string day_night_mode = "auto";
    double light_measure = 250.0;
};

// A value the service puts in a reply, a property or a PropertiesChanged entry.
using OpticsValue =
    std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, double, std::string>;

class OpticsService {
  public:
    struct Options {
        std::string name = kOpticsService;
        std::string path = kOpticsPath;
        OpticsFacts facts;
        bool on_bus = true;
        std::optional<LensFacts> lens;
        // Bounds the service's own calls to the bus daemon.
        std::uint64_t call_timeout_usec = 5'000'000;
    };

    // The opticsd peers handed out so far, by kind, oldest first. Used under the lock only.
    struct Peers {
        std::vector<std::unique_ptr<opticsd_sim::DioptrePeer>> dioptre;
        std::vector<std::unique_ptr<opticsd_sim::FNumberPeer>> f_number;
        std::vector<std::unique_ptr<opticsd_sim::LightMeasurePeer>> light_measure;
    };

    // Throws std::runtime_error when it cannot connect or take the name.
    explicit OpticsService(const std::string& address);
    OpticsService(const std::string& address, Options options);
    ~OpticsService();
    OpticsService(const OpticsService&) = delete;
    OpticsService& operator=(const OpticsService&) = delete;

    const std::string& name() const { return options_.name; }
    const std::string& path() const { return options_.path; }
    OpticsFacts facts() const;
    // Changes what later calls answer; tells nobody.
    void set_facts(const OpticsFacts& facts);

    // Faults per member; each replaces an earlier fault of that member.
    void fail(const std::string& member, const std::string& error_name,
              const std::string& message = "Simulated failure");
    // The reply (or property value) is `value`, of its own type.
    void reply_with(const std::string& member, OpticsValue value);
    // The reply goes out `delay` after the call came in.
    void delay(const std::string& member, std::chrono::milliseconds delay);
    void clear_faults();

    // Signals from the service's connection.
    void emit_day_night_changed(const std::string& state, const std::string& mode = "auto",
                                double measure = 0.0);
    void emit_focus_reset_done();
    void emit_properties_changed(const std::string& interface,
                                 const std::vector<std::pair<std::string, OpticsValue>>& changed);
    // Any body, for malformed ones: `body` appends to the signal.
    void emit_signal(const std::string& interface, const std::string& member,
                     const std::function<int(sd_bus_message*)>& body);

    // The connection closes (the name is lost) and a new connection takes the name.
    void restart();
    void release_name();
    void take_name();
    // The connection's unique name (":1.N").
    std::string unique_name() const;

    // Calls received for a member (Get and GetAll count for each property they answer).
    std::uint64_t calls(const std::string& member) const;
    // SetEnvironmentState arguments, in order.
    std::vector<std::string> environment_states() const;

    // Runs `work` under the lock with the peers (to script answers or read what they
    // received), then pumps every peer. Peers made later get the scripts only if `work` is given
    // again.
    void with_peers(const std::function<void(Peers&)>& work);
    // What each socket of that kind received, one list of command lines per socket.
    std::vector<std::vector<std::string>> dioptre_commands();
    std::vector<std::vector<std::string>> f_number_commands();
    // To every light-measure socket handed out.
    void send_light_measure(double value);
    void send_light_measure_raw(const std::string& bytes);
    // Steps every peer (delayed answers, moves without a lens model).
    void step_peers();

    // A frame at `now`: the peers that have something are pumped, then the lens model (if
    // any) ticks (see lens_model.h). So a command written before one tick is answered by the
    // next.
    void tick(LensTime now);
    // Runs `work` under the lock with the lens model (null without one).
    void with_lens(const std::function<void(LensModel*)>& work);

  private:
    struct Fault {
        std::optional<std::pair<std::string, std::string>> error;
        std::optional<OpticsValue> value;
        std::chrono::milliseconds delay{0};
    };
    struct Delayed {
        Vistrel::MessagePtr call;
        std::chrono::steady_clock::time_point due;
    };

    void connect();
    template <typename Work>
    void run(Work&& work) const {
        thread_.run(work);
    }
    // One turn of the service thread.
    void round(ServiceThread::Wait& wait);
    // A peer's socket in `peer_events_`, whose data is its index in `watched_`.
    struct Watched {
        opticsd_sim::PeerSocket* peer;
        opticsd_sim::DioptrePeer* dioptre;   // the same peer, when it is one
        opticsd_sim::FNumberPeer* f_number;  // the same peer, when it is one
        std::uint32_t events;
    };
    void watch(opticsd_sim::PeerSocket* peer, opticsd_sim::DioptrePeer* dioptre,
               opticsd_sim::FNumberPeer* f_number);
    // A new set with every peer that still has its descriptor.
    void rewatch_peers();
    template <class Peer, class Work>
    void each_of(std::vector<std::unique_ptr<Peer>> Peers::*kind, Work&& work);
    void pump(Watched& watched, LensTime now);
    // Closes a peer whose client went away; watches for room while output is queued.
    void settle(Watched& watched);
    // Pumps the peers whose sockets have something (or can take queued output) / all.
    void pump_ready_peers();
    void pump_peers();
    void emit(const std::string& interface, const std::string& member,
              const std::function<int(sd_bus_message*)>& body);
    static int on_message(sd_bus_message* m, void* userdata, sd_bus_error* error);
    int handle(sd_bus_message* m, bool delayed);
    // Counts the call; true when `f` delays it (the call is kept for later).
    bool hold_back(sd_bus_message* m, const std::string& member, const Fault* f);
    // Answers as the member's fault says: kept for later, an error, or a return `fill` writes.
    template <class Fill>
    int answer(sd_bus_message* m, const std::string& member, bool delayed, Fill&& fill);
    int answer_get(sd_bus_message* m, bool delayed);
    int answer_get_all(sd_bus_message* m);
    int answer_method(sd_bus_message* m, const std::string& member, bool delayed);
    // A new peer of `kind`, watched; the client's end of its socket.
    Vistrel::UniqueFd new_peer(PeerKind kind);
    std::optional<OpticsValue> property_value(const std::string& member) const;
    const Fault* fault(const std::string& member) const;

    std::string address_;
    Options options_;
    Vistrel::BusPtr bus_;
    Vistrel::SlotPtr object_;
    std::string unique_name_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::uint64_t> calls_;
    std::vector<std::string> environment_states_;
    std::vector<Delayed> delayed_;
    Peers peers_;
    Vistrel::UniqueFd peer_events_;  // epoll set of the peers' own ends
    std::vector<Watched> watched_;
    std::unique_ptr<LensModel> lens_;

    bool connected_ = true;
    // Last, so that it stops first.
    ServiceThread thread_;
};

}  // namespace sim
