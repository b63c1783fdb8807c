/*
 * Answers D-Bus calls from tables of getters over OpticsFacts and serves the socket peers that the
 * handle methods give out. A call enters at on_message(), goes through handle() to one of the
 * answer functions, and for Get and plain methods ends in answer(), which applies the member's
 * fault. A delayed call is kept in delayed_ and sent through handle() again by round() once it is
 * due. Peers are found through one epoll set whose entries index watched_, so the set and that
 * vector must change together. Public operations reach this shared state through the service
 * thread's lock.
 */
#include "optics_service.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "bus_connection.h"

namespace sim {

// The header only forward-declares this type, so the definition has to stay in sim and out of the
// unnamed namespace below. new_peer() has one case for each enumerator.
enum class PeerKind { dioptre, f_number, light_measure };

namespace {

// `work` on every peer, of each kind in turn.
template <class Work>
void each_peer(OpticsService::Peers& peers, Work&& work) {
    // The three lists hold different peer types, so both this lambda and `work` must accept any of
    // them. A `work` that needs to know the kind tests the type at compile time, as
    // rewatch_peers() does.
    const auto all = [&](auto& kind) {
        for (auto& peer : kind) {
            work(*peer);
        }
    };
    all(peers.dioptre);
    all(peers.f_number);
    all(peers.light_measure);
}

// An interface name, not the bus name: the service takes the well-known name in Options::name, by
// default com.velk.Optics without the 2.
constexpr const char* kOptics = "com.velk.Optics2";
constexpr const char* kFocus = "com.velk.Focus1";
constexpr const char* kIris = "com.velk.Iris1";
constexpr const char* kZoom = "com.velk.Zoom1";
constexpr const char* kDayNight = "com.velk.DayNight1";
constexpr const char* kLightSensor = "com.velk.LightSensor1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";

using Getter = OpticsValue (*)(const OpticsFacts&);

// One table row. `get` yields the value at the moment of the call, and the type it returns is also
// the one that introspection() announces, so a changed field type in OpticsFacts reaches both
// places. The getters capture nothing, which lets them convert to plain function pointers in a
// constexpr table.
struct Property {
    const char* interface;
    const char* name;
    Getter get;
};

// Properties, and methods that answer one value, by interface.
constexpr Property kPropertyTable[] = {
    {kOptics, "ResetStatus", [](const OpticsFacts& f) -> OpticsValue { return f.reset_status; }},
    {kOptics, "OpticsName", [](const OpticsFacts& f) -> OpticsValue { return f.optics_name; }},
    {kOptics, "CurrentLensId",
     [](const OpticsFacts& f) -> OpticsValue { return f.current_lens_id; }},
    {kFocus, "ControllableFocus",
     [](const OpticsFacts& f) -> OpticsValue { return f.controllable_focus; }},
    {kFocus, "MinDioptre", [](const OpticsFacts& f) -> OpticsValue { return f.min_dioptre; }},
    {kFocus, "MaxDioptre", [](const OpticsFacts& f) -> OpticsValue { return f.max_dioptre; }},
    {kIris, "IrisType", [](const OpticsFacts& f) -> OpticsValue { return f.iris_type; }},
    {kZoom, "MaxMagnification",
     [](const OpticsFacts& f) -> OpticsValue { return f.max_magnification; }},
    {kZoom, "ZoomTraceEnabled",
     [](const OpticsFacts& f) -> OpticsValue { return f.zoom_trace_enabled; }},
    {kDayNight, "ControllableDayNight",
     [](const OpticsFacts& f) -> OpticsValue { return f.controllable_day_night; }},
    {kDayNight, "DayNightMode",
     [](const OpticsFacts& f) -> OpticsValue { return f.day_night_mode; }},
};

// Kept apart from the properties because the reply is the bare value, not a variant.
// GetDayNightMode reads the same fact as the property DayNightMode, yet the two are separate
// members: a fault or a call count on one does not touch the other.
constexpr Property kMethodTable[] = {
    {kOptics, "GetCalibrationDataPath",
     [](const OpticsFacts& f) -> OpticsValue { return f.calibration_data_path; }},
    {kZoom, "GetMagnification",
     [](const OpticsFacts& f) -> OpticsValue { return f.magnification; }},
    {kDayNight, "GetDayNight", [](const OpticsFacts& f) -> OpticsValue { return f.day_night; }},
    {kDayNight, "GetDayNightMode",
     [](const OpticsFacts& f) -> OpticsValue { return f.day_night_mode; }},
    {kLightSensor, "GetLightMeasure",
     [](const OpticsFacts& f) -> OpticsValue { return f.light_measure; }},
};

// A method whose reply is a descriptor. `kind` tells new_peer() which peer to put behind it.
struct HandleMethod {
    const char* interface;
    const char* member;
    PeerKind kind;
};
constexpr HandleMethod kHandleTable[] = {
    {kFocus, "GetDioptreHandle", PeerKind::dioptre},
    {kIris, "GetFNumberHandle", PeerKind::f_number},
    {kLightSensor, "GetLightMeasureHandle", PeerKind::light_measure},
};

// Takes the sd-bus convention of a negative errno for failure; zero and positive results pass.
// With r = -EACCES and `what` "cannot serve /x" the text is "Optics simulator: cannot serve /x:
// Permission denied".
void check(int r, const std::string& what) {
    if (r < 0) {
        throw std::runtime_error("Optics simulator: " + what + ": " + std::strerror(-r));
    }
}

// The letters must stand in the order of the alternatives in OpticsValue, since the variant's
// index picks the letter: a double has index 4 and gives 'd'. A new alternative needs its letter
// at the same position.
char type_of(const OpticsValue& value) {
    static constexpr char types[] = {'b', 'i', 'u', 'x', 'd', 's'};
    return types[value.index()];
}

// Appends the bare value, with the D-Bus type that the variant holds now. A value fault of another
// type therefore changes the signature of the reply.
int append_value(sd_bus_message* m, const OpticsValue& value) {
    return std::visit(
        [m](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                // D-Bus booleans are passed to sd-bus as int, so a bool must be widened; the
                // generic branch below would hand over a pointer to a single byte.
                return sd_bus_message_append(m, "b", static_cast<int>(v));
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sd_bus_message_append(m, "s", v.c_str());
            } else {
                // The numeric alternatives have the size that sd-bus expects for their letter, so
                // a pointer to the value is enough.
                const char type[2] = {type_of(OpticsValue(v)), '\0'};
                return sd_bus_message_append_basic(m, type[0], &v);
            }
        },
        value);
}

// Properties travel as variants, and the contained signature must be known when the container is
// opened, hence type_of() before the value. A negative result from any step skips the rest and is
// returned.
int append_variant(sd_bus_message* m, const OpticsValue& value) {
    const char type[2] = {type_of(value), '\0'};
    int r = sd_bus_message_open_container(m, 'v', type);
    if (r >= 0) {
        r = append_value(m, value);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

// Makes a blocking call to the daemon on the same connection. The daemon handles one connection's
// messages in order, so once GetId is answered, whatever was sent before it has been routed.
// Without this, a caller could go on before its signal was on its way.
void wait_routed_on(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", &error, &raw, "");
    // The reply gets its owner and the error is freed before check() can throw, so a failed round
    // trip leaks neither.
    Vistrel::MessagePtr reply(raw);
    sd_bus_error_free(&error);
    check(r, "round trip to the bus daemon failed");
}

// Builds the XML from the same tables that answer calls, so a new row shows up here by itself.
// SetEnvironmentState and the two signals are in no table and are written out by hand below.
std::string introspection() {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    // Default facts serve only to learn each getter's type; no value from them gets into the XML.
    const OpticsFacts facts;
    for (const char* interface : {kOptics, kFocus, kIris, kZoom, kDayNight, kLightSensor}) {
        xml += std::string(" <interface name=\"") + interface + "\">\n";
        for (const Property& p : kPropertyTable) {
            if (std::strcmp(p.interface, interface) == 0) {
                xml += std::string("  <property name=\"") + p.name + "\" type=\"" +
                       type_of(p.get(facts)) + "\" access=\"read\"/>\n";
            }
        }
        for (const Property& p : kMethodTable) {
            if (std::strcmp(p.interface, interface) == 0) {
                xml += std::string("  <method name=\"") + p.name + "\"><arg type=\"" +
                       type_of(p.get(facts)) + "\" direction=\"out\"/></method>\n";
            }
        }
        for (const HandleMethod& h : kHandleTable) {
            if (std::strcmp(h.interface, interface) == 0) {
                xml += std::string("  <method name=\"") + h.member +
                       "\"><arg type=\"h\" direction=\"out\"/></method>\n";
            }
        }
        if (std::strcmp(interface, kDayNight) == 0) {
            xml +=
                "  <method name=\"SetEnvironmentState\"><arg type=\"s\" direction=\"in\"/>"
                "</method>\n  <signal name=\"DayNightChanged\"><arg type=\"s\"/><arg "
                "type=\"s\"/><arg type=\"d\"/></signal>\n";
        }
        if (std::strcmp(interface, kOptics) == 0) {
            xml += "  <signal name=\"FocusPositionResetDone\"/>\n";
        }
        xml += " </interface>\n";
    }
    return xml + "</node>\n";
}

// Joins the two parts into the name under which faults_ and calls_ are kept: "com.velk.Zoom1" and
// "GetMagnification" give "com.velk.Zoom1.GetMagnification". Callers of fail(), delay() and
// calls() must use exactly this form.
std::string key(const char* interface, const char* member) {
    return std::string(interface) + "." + member;
}

}  // namespace

OpticsService::OpticsService(const std::string& address) : OpticsService(address, Options{}) {}

OpticsService::OpticsService(const std::string& address, Options options)
    : address_(address), options_(std::move(options)) {
    // The epoll set, the connection and the lens must all exist before the thread starts, since
    // round() uses them from its first turn.
    rewatch_peers();
    connect();
    if (options_.lens) {
        lens_ = std::make_unique<LensModel>(*options_.lens);
    }
    thread_.start([this](ServiceThread::Wait& wait) { round(wait); });
}

// Held calls and the object's slot belong to the connection, so they are dropped while bus_ is
// still there. The thread stops first, so no round can be using them.
OpticsService::~OpticsService() {
    thread_.stop();
    delayed_.clear();
    object_.reset();
}

// Builds the new connection in locals and moves it into the members only after every step has
// succeeded; a throw on the way leaves the members as they were. `object` is declared after `bus`,
// so on a throw the slot goes before its connection.
void OpticsService::connect() {
    Vistrel::BusPtr bus = connect_bus(address_, options_.call_timeout_usec);
    sd_bus_slot* slot = nullptr;
    check(sd_bus_add_object(bus.get(), &slot, options_.path.c_str(), on_message, this),
          "cannot serve " + options_.path);
    Vistrel::SlotPtr object(slot);
    if (options_.on_bus) {
        // Flags of 0 neither queue for the name nor take it from an owner, so a name held by
        // another connection makes this throw. The object is already registered by now, so whoever
        // sees the name appear can call it at once.
        check(sd_bus_request_name(bus.get(), options_.name.c_str(), 0),
              "cannot take the name " + options_.name);
    }
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus.get(), &unique), "no unique name");
    // The old connection's pending replies and object go with it.
    delayed_.clear();
    // The slot is replaced before the bus, so the old slot is released before its own connection.
    object_ = std::move(object);
    bus_ = std::move(bus);
    unique_name_ = unique;
}

// Registers the peer under the index it is about to get: with three entries present the data is 3
// and push_back() puts it at position 3. The entry is added only after epoll_ctl succeeded, so a
// throw leaves the set and watched_ in step.
void OpticsService::watch(opticsd_sim::PeerSocket* peer, opticsd_sim::DioptrePeer* dioptre,
                          opticsd_sim::FNumberPeer* f_number) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = watched_.size();
    if (epoll_ctl(peer_events_.get(), EPOLL_CTL_ADD, peer->fd(), &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "Optics simulator: epoll_ctl");
    }
    watched_.push_back({peer, dioptre, f_number, EPOLLIN});
}

// Starts again with an empty set instead of removing entries one by one, because the pointers in
// watched_ may belong to peers that `work` in with_peers() has destroyed. Indexes start from 0
// again, and each socket is watched for input only until settle() looks at its output.
void OpticsService::rewatch_peers() {
    Vistrel::UniqueFd fresh(epoll_create1(EPOLL_CLOEXEC));
    if (!fresh) {
        throw std::system_error(errno, std::generic_category(), "Optics simulator: epoll");
    }
    // A poll under way holds the old set until the wake-up that follows this work.
    peer_events_ = std::move(fresh);
    watched_.clear();
    each_peer(peers_, [this](auto& peer) {
        using Peer = std::remove_reference_t<decltype(peer)>;
        // A peer that settle() closed stays in its list with what it received, but has nothing
        // left to watch.
        if (peer.fd() < 0) {
            return;
        }
        opticsd_sim::DioptrePeer* dioptre = nullptr;
        opticsd_sim::FNumberPeer* f_number = nullptr;
        if constexpr (std::is_same_v<Peer, opticsd_sim::DioptrePeer>) {
            dioptre = &peer;
        } else if constexpr (std::is_same_v<Peer, opticsd_sim::FNumberPeer>) {
            f_number = &peer;
        }
        watch(&peer, dioptre, f_number);
    });
}

// Lets the peer read and write, then shows a focus or f-number peer to the lens model, if there is
// one. settle() comes last so that it sees the output queued by either step.
void OpticsService::pump(Watched& w, LensTime now) {
    if (w.peer->fd() < 0) {
        return;
    }
    w.peer->pump();
    if (lens_ && w.dioptre != nullptr) {
        lens_->follow(*w.dioptre, now);
    }
    if (lens_ && w.f_number != nullptr) {
        lens_->follow(*w.f_number);
    }
    settle(w);
}

// Brings the epoll registration in line with the peer's state after a pump or a lens tick. `w`
// must be an element of watched_, as its index is worked out from its address. A closed peer keeps
// its entry there, so the indexes of the others stay valid.
void OpticsService::settle(Watched& w) {
    if (w.peer->fd() < 0) {
        return;
    }
    if (w.peer->client_closed()) {
        // It keeps what it received but not its descriptor; at end of stream the socket
        // would stay readable.
        epoll_ctl(peer_events_.get(), EPOLL_CTL_DEL, w.peer->fd(), nullptr);
        w.peer->close();
        return;
    }
    // Output the client has not taken yet goes out as soon as the socket takes it.
    const std::uint32_t events = w.peer->queued_output() > 0 ? EPOLLIN | EPOLLOUT : EPOLLIN;
    if (events != w.events) {
        epoll_event event{};
        event.events = events;
        // EPOLL_CTL_MOD replaces the whole registration, so the index has to be given again along
        // with the events.
        event.data.u64 = static_cast<std::uint64_t>(&w - watched_.data());
        if (epoll_ctl(peer_events_.get(), EPOLL_CTL_MOD, w.peer->fd(), &event) == 0) {
            // Recorded only on success, so after a failure the next settle() sees a difference and
            // tries again.
            w.events = events;
        }
    }
}

// Takes what is ready without waiting, 16 sockets at a time. A full batch may mean there is more,
// so it asks again; with 20 ready sockets that are drained at once, the batches are 16 and 4. The
// set is level-triggered, so input left after an interrupted wait is reported again next time.
void OpticsService::pump_ready_peers() {
    epoll_event ready[16];
    int n = 0;
    do {
        n = epoll_wait(peer_events_.get(), ready, 16, 0);
        if (n <= 0) {
            return;
        }
        const LensTime now = lens_now();
        for (int k = 0; k < n; ++k) {
            if (ready[k].data.u64 < watched_.size()) {
                pump(watched_[ready[k].data.u64], now);
            }
        }
    } while (n == 16);
}

// Goes through every entry, ready or not: a script or output that a caller just gave a peer does
// not make its socket readable.
void OpticsService::pump_peers() {
    const LensTime now = lens_now();
    for (Watched& w : watched_) {
        pump(w, now);
    }
}

// One turn: answers held calls that are due, serves the ready peers and the bus, then tells the
// thread what to wait for. The descriptors and the timeout are computed last, as serving the bus
// can add held calls and new peers.
void OpticsService::round(ServiceThread::Wait& wait) {
    // Delayed replies that fell due.
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < delayed_.size();) {
        if (delayed_[i].due <= now) {
            // The call leaves the list before it is answered, so it gets a single attempt even if
            // that fails. `i` stays put, since the next entry has moved into its place.
            Vistrel::MessagePtr call = std::move(delayed_[i].call);
            delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
            // The first pass may have read the arguments already; going back to the start lets
            // handle() read them again. The `true` passed next keeps the call from being counted
            // or held a second time.
            sd_bus_message_rewind(call.get(), 1);
            answer_or_fail(call.get(), [&] { return handle(call.get(), true); });
        } else {
            ++i;
        }
    }
    pump_ready_peers();
    if (connected_) {
        connected_ = serve_bus(bus_.get(), wait);
    }
    // One descriptor stands for all the peers: an epoll set polls as readable when any socket in
    // it has an event, including room for output.
    wait.fds.push_back(pollfd{peer_events_.get(), POLLIN, 0});
    for (const Delayed& d : delayed_) {
        // The cast drops the fraction, so 1 ms is added to avoid waking just before the reply is
        // due: 2.4 ms left gives 2 + 1 = 3. An overdue call can give a negative number, which the
        // clamp turns into 0, meaning no wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              d.due - std::chrono::steady_clock::now())
                              .count() +
                          1;
        wait.until_ms(static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    }
}

OpticsFacts OpticsService::facts() const {
    OpticsFacts result;
    run([&] { result = options_.facts; });
    return result;
}

// Replaces the whole set, so a caller that wants to change one field should start from facts(). A
// call already held back is answered from the new facts, since getters run when the reply is
// written.
void OpticsService::set_facts(const OpticsFacts& facts) {
    run([&] { options_.facts = facts; });
}

void OpticsService::fail(const std::string& member, const std::string& error_name,
                         const std::string& message) {
    // Sets the error alone and leaves a delay or value given earlier for this member. answer()
    // applies them in the order delay, error, value, so fail() together with delay() gives a late
    // error.
    run([&] { faults_[member].error = std::make_pair(error_name, message); });
}

void OpticsService::reply_with(const std::string& member, OpticsValue value) {
    run([&] { faults_[member].value = std::move(value); });
}

void OpticsService::delay(const std::string& member, std::chrono::milliseconds delay) {
    run([&] { faults_[member].delay = delay; });
}

// Calls already held back still wait for their due time, but are then answered without the fault,
// as answer() looks it up again.
void OpticsService::clear_faults() {
    run([&] { faults_.clear(); });
}

// Null when the member has no fault. The pointer leads into faults_, so use it under the lock and
// do not keep it past a clear_faults().
const OpticsService::Fault* OpticsService::fault(const std::string& member) const {
    const auto found = faults_.find(member);
    return found == faults_.end() ? nullptr : &found->second;
}

// Builds, fills and sends one signal, then waits until the daemon has routed it. `body` returns a
// negative errno to give up, in which case check() throws and nothing is sent.
void OpticsService::emit(const std::string& interface, const std::string& member,
                         const std::function<int(sd_bus_message*)>& body) {
    run([&] {
        sd_bus_message* raw = nullptr;
        check(sd_bus_message_new_signal(bus_.get(), &raw, options_.path.c_str(), interface.c_str(),
                                        member.c_str()),
              "cannot build " + member);
        Vistrel::MessagePtr signal(raw);
        check(body(signal.get()), "cannot fill " + member);
        check(sd_bus_send(bus_.get(), signal.get(), nullptr), "cannot send " + member);
        wait_routed_on(bus_.get());
    });
}

void OpticsService::emit_day_night_changed(const std::string& state, const std::string& mode,
                                           double measure) {
    emit(kDayNight, "DayNightChanged", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssd", state.c_str(), mode.c_str(), measure);
    });
}

void OpticsService::emit_focus_reset_done() {
    emit(kOptics, "FocusPositionResetDone", [](sd_bus_message*) { return 0; });
}

// Writes the standard body sa{sv}as. For com.velk.Focus1 with MinDioptre at 0.5 that is the
// interface, one entry holding the name and a variant of type d, and an empty list of invalidated
// names. Once r is negative, every later step is skipped and emit() reports it.
void OpticsService::emit_properties_changed(
    const std::string& interface, const std::vector<std::pair<std::string, OpticsValue>>& changed) {
    emit(kProperties, "PropertiesChanged", [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "s", interface.c_str());
        if (r >= 0) {
            r = sd_bus_message_open_container(m, 'a', "{sv}");
        }
        for (const auto& [name, value] : changed) {
            if (r >= 0) {
                r = sd_bus_message_open_container(m, 'e', "sv");
            }
            if (r >= 0) {
                r = sd_bus_message_append(m, "s", name.c_str());
            }
            if (r >= 0) {
                r = append_variant(m, value);
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(m);
            }
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(m);
        }
        return r >= 0 ? sd_bus_message_append(m, "as", 0) : r;
    });
}

void OpticsService::emit_signal(const std::string& interface, const std::string& member,
                                const std::function<int(sd_bus_message*)>& body) {
    emit(interface, member, body);
}

void OpticsService::restart() {
    run([&] {
        // Gone first, as a process that ends; then the new one comes up.
        object_.reset();
        bus_.reset();
        connect();
        // round() stops serving the bus once serve_bus() has returned false, so a new connection
        // has to switch it on again.
        connected_ = true;
        wait_routed_on(bus_.get());
    });
}

// Only the name goes: the connection and its object stay, so a caller that uses the unique name is
// still answered.
void OpticsService::release_name() {
    run([&] {
        check(sd_bus_release_name(bus_.get(), options_.name.c_str()), "cannot release the name");
        wait_routed_on(bus_.get());
    });
}

void OpticsService::take_name() {
    run([&] {
        check(sd_bus_request_name(bus_.get(), options_.name.c_str(), 0), "cannot take the name");
        wait_routed_on(bus_.get());
    });
}

std::string OpticsService::unique_name() const {
    std::string result;
    run([&] { result = unique_name_; });
    return result;
}

std::uint64_t OpticsService::calls(const std::string& member) const {
    std::uint64_t result = 0;
    run([&] {
        // Looks the member up without creating an entry; one that was never called gives 0.
        const auto found = calls_.find(member);
        result = found == calls_.end() ? 0 : found->second;
    });
    return result;
}

std::vector<std::string> OpticsService::environment_states() const {
    std::vector<std::string> result;
    run([&] { result = environment_states_; });
    return result;
}

// Runs `work` first, then rebuilds the watch list and pumps all peers, all under one hold of the
// lock. The rebuild must come before anything else uses watched_, whose pointers may be stale
// after `work`.
void OpticsService::with_peers(const std::function<void(Peers&)>& work) {
    run([&] {
        work(peers_);
        // `work` may have dropped or replaced peers: their sockets are watched afresh.
        rewatch_peers();
        pump_peers();
    });
}

// `work` on every peer of one kind, on the service's thread.
template <class Peer, class Work>
void OpticsService::each_of(std::vector<std::unique_ptr<Peer>> Peers::*kind, Work&& work) {
    with_peers([&](Peers& peers) {
        for (auto& peer : peers.*kind) {
            work(*peer);
        }
    });
}

std::vector<std::vector<std::string>> OpticsService::dioptre_commands() {
    std::vector<std::vector<std::string>> result;
    each_of(&Peers::dioptre, [&](const auto& peer) { result.push_back(peer.commands()); });
    return result;
}

std::vector<std::vector<std::string>> OpticsService::f_number_commands() {
    std::vector<std::vector<std::string>> result;
    each_of(&Peers::f_number, [&](const auto& peer) { result.push_back(peer.commands()); });
    return result;
}

void OpticsService::send_light_measure(double value) {
    each_of(&Peers::light_measure, [&](auto& peer) { peer.send_measure(value); });
}

void OpticsService::send_light_measure_raw(const std::string& bytes) {
    each_of(&Peers::light_measure, [&](auto& peer) { peer.send_raw(bytes); });
}

void OpticsService::step_peers() {
    with_peers([](Peers& peers) { each_peer(peers, [](auto& peer) { peer.step(); }); });
}

// Reads waiting commands before the lens ticks, so a command already in a socket counts for this
// frame. Those commands are stamped with lens_now() by pump_ready_peers(), while the lens itself
// ticks with the caller's `now`.
void OpticsService::tick(LensTime now) {
    // Quietly: the thread waits on the peers' epoll set, not on each socket, so closing a
    // hung-up peer or changing its events here changes nothing it polls; a COMPLETE that
    // cannot go out at once is watched through that set too.
    thread_.run_quietly([&] {
        pump_ready_peers();
        if (lens_) {
            lens_->tick(now);
            // A COMPLETE may have been answered.
            for (Watched& w : watched_) {
                if (w.dioptre != nullptr) {
                    settle(w);
                }
            }
        }
    });
}

void OpticsService::with_lens(const std::function<void(LensModel*)>& work) {
    run([&] { work(lens_.get()); });
}

// Finds a property by its full name, with a value fault taking the place of the fact. Empty when
// no property has that name; methods are not looked up here.
std::optional<OpticsValue> OpticsService::property_value(const std::string& member) const {
    for (const Property& p : kPropertyTable) {
        if (member == key(p.interface, p.name)) {
            if (const Fault* f = fault(member); f != nullptr && f->value) {
                return f->value;
            }
            return p.get(options_.facts);
        }
    }
    return std::nullopt;
}

// `userdata` is the `this` given to sd_bus_add_object() in connect(). Returning 0 leaves a message
// to sd-bus's own handling, which is what happens to anything other than a method call.
int OpticsService::on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) {
        return 0;
    }
    auto* service = static_cast<OpticsService*>(userdata);
    return answer_or_fail(m, [&] { return service->handle(m, false); });
}

// Sorts a call by interface, both on arrival and, with `delayed` true, when a held call falls due.
// Introspect, GetAll and Set answer directly, so a delay never applies to them. A call without an
// interface is left to sd-bus.
int OpticsService::handle(sd_bus_message* m, bool delayed) {
    if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect")) {
        return sd_bus_reply_method_return(m, "s", introspection().c_str());
    }
    if (sd_bus_message_is_method_call(m, kProperties, "Get")) {
        return answer_get(m, delayed);
    }
    if (sd_bus_message_is_method_call(m, kProperties, "GetAll")) {
        return answer_get_all(m);
    }
    if (sd_bus_message_is_method_call(m, kProperties, "Set")) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                          "The optics properties are read-only");
    }
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (interface == nullptr || member == nullptr) {
        return 0;
    }
    return answer_method(m, key(interface, member), delayed);
}

// Counts before looking at the delay, so a held call shows in calls() from its arrival. The added
// reference keeps the message alive after on_message() returns, until round() answers it.
bool OpticsService::hold_back(sd_bus_message* m, const std::string& member, const Fault* f) {
    ++calls_[member];
    if (f == nullptr || f->delay.count() <= 0) {
        return false;
    }
    delayed_.push_back(
        {Vistrel::MessagePtr(sd_bus_message_ref(m)), std::chrono::steady_clock::now() + f->delay});
    return true;
}

template <class Fill>
int OpticsService::answer(sd_bus_message* m, const std::string& member, bool delayed, Fill&& fill) {
    const Fault* f = fault(member);
    if (!delayed && hold_back(m, member, f)) {
        // A positive result tells sd-bus that the call is taken care of, so it sends no answer of
        // its own while this one waits.
        return 1;
    }
    if (f != nullptr && f->error) {
        // The text goes through "%s" so that a percent sign in a caller's message is not read as a
        // format.
        return sd_bus_reply_method_errorf(m, f->error->first.c_str(), "%s",
                                          f->error->second.c_str());
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &raw);
    Vistrel::MessagePtr reply(raw);
    if (r >= 0) {
        r = fill(reply.get(), f);
    }
    // A null bus makes sd-bus use the connection the reply was made for. If `fill` failed, the
    // half-written reply is dropped unsent and the error is returned instead.
    return r < 0 ? r : sd_bus_send(nullptr, reply.get(), nullptr);
}

int OpticsService::answer_get(sd_bus_message* m, bool delayed) {
    const char* interface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &name) <= 0) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Expected (ss)");
    }
    const std::string member = key(interface, name);
    // Checked before answer(), so an unknown property is refused at once and neither counted nor
    // delayed. For a held call this runs again when it is due, so the reply carries the value of
    // that moment.
    const auto value = property_value(member);
    if (!value) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property '%s'",
                                          member.c_str());
    }
    return answer(m, member, delayed, [&](sd_bus_message* reply, const Fault*) {
        return append_variant(reply, *value);
    });
}

// Collects the properties of one interface, or of all of them when the name is empty; an unknown
// interface gives an empty dictionary. Each property included is counted, and a value from
// reply_with() shows through property_value().
int OpticsService::answer_get_all(sd_bus_message* m) {
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) <= 0) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Expected (s)");
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &raw);
    Vistrel::MessagePtr reply(raw);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply.get(), 'a', "{sv}");
    }
    for (const Property& p : kPropertyTable) {
        if (r < 0 || (*interface != '\0' && std::strcmp(interface, p.interface) != 0)) {
            continue;
        }
        const std::string member = key(p.interface, p.name);
        ++calls_[member];
        r = sd_bus_message_open_container(reply.get(), 'e', "sv");
        if (r >= 0) {
            r = sd_bus_message_append(reply.get(), "s", p.name);
        }
        if (r >= 0) {
            r = append_variant(reply.get(), *property_value(member));
        }
        if (r >= 0) {
            r = sd_bus_message_close_container(reply.get());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply.get());
    }
    return r < 0 ? r : sd_bus_send(nullptr, reply.get(), nullptr);
}

// Finds the member among the value methods, the handle methods and SetEnvironmentState, and
// refuses anything else before it is counted or a fault is applied.
int OpticsService::answer_method(sd_bus_message* m, const std::string& member, bool delayed) {
    const Property* valued = nullptr;
    for (const Property& p : kMethodTable) {
        if (member == key(p.interface, p.name)) {
            valued = &p;
        }
    }
    const HandleMethod* handle_method = nullptr;
    for (const HandleMethod& h : kHandleTable) {
        if (member == key(h.interface, h.member)) {
            handle_method = &h;
        }
    }
    const bool environment = member == key(kDayNight, "SetEnvironmentState");
    if (valued == nullptr && handle_method == nullptr && !environment) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method '%s'",
                                          member.c_str());
    }
    // Recorded on arrival only, so a held call is not listed twice and the list keeps the order of
    // arrival. This precedes answer(), so the state is recorded even when a fault then makes the
    // reply an error. The string is copied, as `state` points into the message.
    if (environment && !delayed) {
        const char* state = nullptr;
        if (sd_bus_message_read(m, "s", &state) <= 0) {
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Expected (s)");
        }
        environment_states_.emplace_back(state);
    }
    return answer(m, member, delayed, [&](sd_bus_message* reply, const Fault* f) {
        // A value fault also covers handle methods: the value goes out in place of the descriptor
        // and no peer is made.
        if (f != nullptr && f->value) {
            return append_value(reply, *f->value);
        }
        if (valued != nullptr) {
            return append_value(reply, valued->get(options_.facts));
        }
        // What remains is SetEnvironmentState, whose reply is empty.
        if (handle_method == nullptr) {
            return 0;
        }
        // The message takes a duplicate; our copy closes here.
        const Vistrel::UniqueFd client = new_peer(handle_method->kind);
        return sd_bus_message_append(reply, "h", client.get());
    });
}

// Makes the peer, keeps the service's end watched and returns the client's end, which the caller
// owns. Moving the unique_ptr into the list does not move the peer itself, so the raw pointers in
// watched_ stay valid as the lists grow.
Vistrel::UniqueFd OpticsService::new_peer(PeerKind kind) {
    Vistrel::UniqueFd client;
    // A peer joins its list only once watched, so a failure leaves nothing behind.
    const auto add = [this, &client](auto& list, auto peer, opticsd_sim::DioptrePeer* dioptre,
                                     opticsd_sim::FNumberPeer* f_number) {
        client = peer->take_client_fd();
        watch(peer.get(), dioptre, f_number);
        list.push_back(std::move(peer));
    };
    switch (kind) {
        case PeerKind::dioptre: {
            auto peer = std::make_unique<opticsd_sim::DioptrePeer>();
            if (lens_) {
                // The lens model says when a move has settled.
                peer->set_default_answer({opticsd_sim::MoveAnswer::Kind::accept_only});
            }
            // Taken on its own line because the order in which call arguments are evaluated is not
            // fixed: get() beside std::move(peer) could run after the move and give null.
            opticsd_sim::DioptrePeer* raw_peer = peer.get();
            add(peers_.dioptre, std::move(peer), raw_peer, nullptr);
            break;
        }
        case PeerKind::f_number: {
            auto peer = std::make_unique<opticsd_sim::FNumberPeer>();
            opticsd_sim::FNumberPeer* raw_peer = peer.get();
            add(peers_.f_number, std::move(peer), nullptr, raw_peer);
            break;
        }
        case PeerKind::light_measure:
            // Neither the lens nor settle() needs this peer's own type, so both typed pointers
            // stay null and pump() passes over the lens steps.
            add(peers_.light_measure, std::make_unique<opticsd_sim::LightMeasurePeer>(), nullptr,
                nullptr);
            break;
    }
    return client;
}

}  // namespace sim
