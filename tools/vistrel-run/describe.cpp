// Block types described from what one instance does in a sandbox (see describe.h).

#include "describe.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "datacache_standin/control.h"
#include "ombrix/dbus.h"
#include "pipeline_file.h"
#include "scope_exit.h"
#include "vistrel/datatype.h"
#include "vistrel/debug.h"
#include "vistrel/host.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime.h"
#include "vistrel/superblock.h"

#if __has_include("private_bus.h")
#include "private_bus.h"
// Set when the private bus header is found at compile time. Without it the sandbox starts no
// daemon, monitor or connection, the blocks get a null bus, and a description's services stay
// empty.
#define VISTREL_DESCRIBE_BUS 1
#endif
#if __has_include("positioning_service.h")
#include "positioning_service.h"
// The positioning and optics simulators are started only when VISTREL_DESCRIBE_BUS is set too,
// because their constructors take the private daemon's address.
#define VISTREL_DESCRIBE_POSITIONING 1
#endif
#if __has_include("optics_service.h")
#include "optics_service.h"
#define VISTREL_DESCRIBE_OPTICS 1
#endif

namespace Vistrel::runner {

namespace {

using Type = BlockConfiguration::KeyRead::Type;

// prepare() enables channels 0 to 7 before a build, so that a block may open its cache on any of
// them.
constexpr int kChannels = 8;
// Upper bound on the rounds in describe(). The loop normally ends sooner, at the first round that
// asks for nothing new.
constexpr int kAttempts = 32;
// A cache the sandbox makes for a block that cannot do without it; readers that take any
// size hand out the first bytes of a larger record.
constexpr std::uint32_t kSandboxRecordSize = 256;
// Record sizes tried for a reader of one size (the driver's records are small).
constexpr std::uint32_t kSearchedRecordSize = 128;
// The name asked about in a NameHasOwner call that marks a point in the message stream. The answer
// does not matter: what counts is that the monitor sees the call after the messages sent before it
// on the same connection.
constexpr const char* kBarrier = "vistrel.describe.barrier";

// A sink for InitTools to point at while blocks are described; values set on it are dropped.
class NoDebug : public DebugSink {
  public:
    void set(std::string_view, DebugValue) override {}
};

// One message the block's connection sent, as the bus monitor saw it.
struct Sent {
    // The sd-bus message type, which services_of() compares with SD_BUS_MESSAGE_SIGNAL and
    // SD_BUS_MESSAGE_METHOD_CALL; other types, such as replies, are passed over there.
    std::uint8_t type = 0;
    std::string destination, path, interface, member;
    // At most two, and reading stops at the first argument that is not a string, so a call with
    // arguments "sus" gives one entry.
    std::vector<std::string> strings;  // its leading string arguments
};

#ifdef VISTREL_DESCRIBE_BUS
// A monitor connection (BecomeMonitor): gets a copy of every message on the bus.
class BusMonitor {
  public:
    // Either ends with a working monitor or throws. The address and the client and monitor flags
    // must be set before sd_bus_start(), and BecomeMonitor goes out last, since a connection may
    // send no further calls once the daemon has made it a monitor.
    explicit BusMonitor(const std::string& address) {
        sd_bus* raw = nullptr;
        check(sd_bus_new(&raw), "sd_bus_new");
        // bus_ takes the connection at once, so a check() that throws further down still releases
        // it.
        bus_.reset(raw);
        check(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
        check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
        check(sd_bus_set_monitor(raw, 1), "sd_bus_set_monitor");
        // As the host's connection: its call and its close wait 5 s at most, not sd-bus's 25.
        check(sd_bus_set_method_call_timeout(raw, 5'000'000), "sd_bus_set_method_call_timeout");
        check(sd_bus_start(raw), "sd_bus_start");
        sd_bus_message* call = nullptr;
        check(sd_bus_message_new_method_call(raw, &call, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Monitoring", "BecomeMonitor"),
              "BecomeMonitor");
        MessagePtr owned(call);
        // An empty array of match rules (count 0) asks for all messages; the second argument is
        // the flags word, which the D-Bus specification wants as 0.
        check(sd_bus_message_append(call, "asu", 0, 0u), "BecomeMonitor");
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The result is held until the error is freed, because check() may throw and would skip
        // the free.
        const int r = sd_bus_call(raw, call, 0, &error, nullptr);
        sd_bus_error_free(&error);
        check(r, "BecomeMonitor");
    }

    // Reads until the barrier call from `sender` has come by (bounded), keeping what that
    // sender sent.
    std::vector<Sent> until_barrier(const std::string& sender) {
        std::vector<Sent> seen;
        // After 3 s, or on a bus error, the messages gathered so far are returned just as if the
        // barrier had been seen; the caller cannot tell the cases apart.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            sd_bus_message* raw = nullptr;
            const int r = sd_bus_process(bus_.get(), &raw);
            if (r < 0) {
                break;
            }
            // A null message with r above 0 means sd-bus did some work of its own and may have
            // more, so it is called again at once. With r equal to 0 there is nothing to read, and
            // the wait is cut to 100 ms so that the deadline is checked again.
            MessagePtr m(raw);
            if (m == nullptr) {
                if (r == 0) {
                    sd_bus_wait(bus_.get(), 100'000);
                }
                continue;
            }
            const char* from = sd_bus_message_get_sender(m.get());
            // Leaves out the simulators' traffic and the daemon's replies, which carry other
            // senders.
            if (from == nullptr || sender != from) {
                continue;
            }
            Sent sent = decode(m.get());
            // The barrier itself is read but not returned, so the next call of this method
            // continues after it. A block's own NameHasOwner call has another first argument and
            // is kept like any message.
            if (sent.member == "NameHasOwner" && !sent.strings.empty() &&
                sent.strings[0] == kBarrier) {
                return seen;
            }
            seen.push_back(std::move(sent));
        }
        return seen;
    }

  private:
    // sd-bus reports failure as a negative errno value, hence the sign change for strerror().
    static void check(int r, const char* what) {
        if (r < 0) {
            throw std::runtime_error(std::string("bus monitor: ") + what + ": " +
                                     std::strerror(-r));
        }
    }

    // Copies what is needed out of the message, because the strings sd-bus hands out belong to the
    // message and a Sent outlives it. Header fields that are absent come back null and are stored
    // as empty strings.
    static Sent decode(sd_bus_message* m) {
        Sent sent;
        sd_bus_message_get_type(m, &sent.type);
        auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
        sent.destination = text(sd_bus_message_get_destination(m));
        sent.path = text(sd_bus_message_get_path(m));
        sent.interface = text(sd_bus_message_get_interface(m));
        sent.member = text(sd_bus_message_get_member(m));
        // Two strings are enough for a Properties.Get call, whose arguments are the interface and
        // the property name. The peek returns 0 at the end of the arguments, which ends the loop
        // early for calls with fewer.
        for (int k = 0; k < 2; ++k) {
            char type = 0;
            if (sd_bus_message_peek_type(m, &type, nullptr) <= 0 || type != 's') {
                break;
            }
            const char* s = nullptr;
            if (sd_bus_message_read_basic(m, 's', &s) < 0) {
                break;
            }
            sent.strings.push_back(text(s));
        }
        return sent;
    }

    BusPtr bus_;
};
#endif

// match rule "type='signal',sender='x',interface='y'" into its keys.
std::map<std::string, std::string> match_keys(const std::string& rule) {
    // Stops at the first part that is not key='value' and returns the keys read until then. A key
    // given twice keeps its last value.
    std::map<std::string, std::string> keys;
    std::size_t at = 0;
    while (at < rule.size()) {
        const auto eq = rule.find('=', at);
        if (eq == std::string::npos || eq + 1 >= rule.size() || rule[eq + 1] != '\'') {
            break;
        }
        // For "type='signal',sender='x'" the first round has eq 4 and close 12, so the value is
        // the 6 characters from position 6. The next key starts at 14, after the comma.
        const auto close = rule.find('\'', eq + 2);
        if (close == std::string::npos) {
            break;
        }
        keys[rule.substr(at, eq - at)] = rule.substr(eq + 2, close - eq - 2);
        at = close + 1;
        if (at < rule.size() && rule[at] == ',') {
            ++at;
        }
    }
    return keys;
}

// Adds a use under its service and does nothing if that pair is already there. Services and uses
// keep the order in which they were first seen, which is the order the texts below print them in.
void add_use(std::vector<ServiceUse>& services, const std::string& service,
             const std::string& use) {
    for (auto& s : services) {
        if (s.service == service) {
            for (const auto& u : s.uses) {
                if (u == use) {
                    return;
                }
            }
            s.uses.push_back(use);
            return;
        }
    }
    services.push_back({service, {use}});
}

// Works in two passes: the first groups the messages by the service they concern, the second
// renames the group of matches without a sender once it is known which owners are followed, as
// those matches may come before or after the others.
std::vector<ServiceUse> services_of(const std::vector<Sent>& sent) {
    std::vector<ServiceUse> services;
    for (const Sent& m : sent) {
        if (m.type == SD_BUS_MESSAGE_SIGNAL) {
            // A signal is sent by the block itself and has no service to be listed under, so
            // signals share one fixed label.
            add_use(services, "(its own objects)",
                    "emits " + m.interface + "." + m.member + " on " + m.path);
            continue;
        }
        if (m.type != SD_BUS_MESSAGE_METHOD_CALL) {
            continue;
        }
        const std::string first = m.strings.empty() ? "" : m.strings[0];
        // Calls to the daemon are listed under the name they are about rather than under the
        // daemon. Daemon calls with other members are left out of the description.
        if (m.destination == "org.freedesktop.DBus") {
            if (m.member == "AddMatch") {
                // Not const, because operator[] adds an empty string for a key the rule does not
                // have; the tests below rely on that for absent keys.
                auto keys = match_keys(first);
                const std::string member = keys["interface"] + "." + keys["member"];
                // A watch on NameOwnerChanged with arg0='a.b' means the block tracks who owns a.b,
                // so it is listed as "follows its owner" under a.b and not as a signal of the
                // daemon.
                if (keys["sender"] == "org.freedesktop.DBus" &&
                    keys["member"] == "NameOwnerChanged" && !keys["arg0"].empty()) {
                    add_use(services, keys["arg0"], "follows its owner");
                } else {
                    add_use(
                        services, keys["sender"].empty() ? "(any sender)" : keys["sender"],
                        "signal " + member + (keys["path"].empty() ? "" : " on " + keys["path"]));
                }
            } else if (m.member == "GetNameOwner" || m.member == "NameHasOwner") {
                add_use(services, first, "looks up its owner");
            } else if (m.member == "RequestName") {
                add_use(services, first, "owns the name");
            }
            continue;
        }
        std::string use = "calls " + m.interface + "." + m.member;
        // Names the property as well: a Get with the strings "a.b" and "Level" reads "calls
        // org.freedesktop.DBus.Properties.Get a.b.Level on /path". A GetAll has one string and
        // stays without this part.
        if (m.interface == "org.freedesktop.DBus.Properties" && m.strings.size() == 2) {
            use += " " + m.strings[0] + "." + m.strings[1];
        }
        add_use(services, m.destination, use + " on " + m.path);
    }
    // The match rules name no sender, but a block that follows a name's owner drops the
    // signals any other connection sends.
    std::string followed;
    // With a.b and c.d both followed, the label becomes "(sent by the owner of a.b or c.d)", since
    // a rule without a sender does not say which of them it is meant for. With none followed,
    // "(any sender)" stays.
    for (const auto& s : services) {
        for (const auto& u : s.uses) {
            if (u == "follows its owner") {
                followed += (followed.empty() ? "" : " or ") + s.service;
            }
        }
    }
    for (auto& s : services) {
        if (s.service == "(any sender)" && !followed.empty()) {
            s.service = "(sent by the owner of " + followed + ")";
        }
    }
    return services;
}

// Keeps the first of equal entries, comparing channel, name and access together, so a cache that
// is both read and written appears twice. Caches the sandbox made itself do not show up, because
// prepare() clears the request log after creating them.
std::vector<CacheUse> caches_of(const std::vector<datacache_standin::Request>& requests) {
    using datacache_standin::Op;
    std::vector<CacheUse> caches;
    for (const auto& r : requests) {
        CacheUse use{r.channel, r.name, ""};
        if (r.op == Op::register_cache) {
            use.access =
                r.sequential != 0 ? "read in runs (its descriptor wakes the block)" : "read";
        } else if (r.op == Op::create) {
            use.access = "written";
        } else {
            continue;
        }
        bool known = false;
        for (const auto& c : caches) {
            known = known || c == use;
        }
        if (!known) {
            caches.push_back(use);
        }
    }
    return caches;
}

// Calls itself for elements and members, so nested records come out as nested braces.
std::string layout_text(const codec::Layout& layout) {
    using Kind = codec::Layout::Kind;
    switch (layout.kind()) {
        case Kind::Bool:
            return "bool";
        case Kind::Int16:
            return "int16";
        case Kind::Int32:
            return "int32";
        case Kind::UInt32:
            return "uint32";
        case Kind::Int64:
            return "int64";
        case Kind::Float:
            return "float";
        case Kind::String:
            return "string";
        case Kind::Vector:
            return "vector of " + layout_text(layout.element());
        case Kind::Array:
            return "count and pointer to " + layout_text(layout.element());
        case Kind::Record:
            // Records leave the switch for the loop below, which writes each member as its byte
            // offset and its layout.
            break;
    }
    std::string text = "{";
    for (const auto& member : layout.members()) {
        // The text holds just "{" before the first member, so a size above 1 means a comma is due.
        text += (text.size() > 1 ? ", " : "") + std::to_string(member.offset) + ": " +
                layout_text(member.layout);
    }
    return text + "}";
}

// "frame_timestamp, 16 bytes: {0: int64, 8: int32}".
std::string record_text(const std::string& id) {
    // A datatype without a signature gets no note. If no layout can be made, the reason becomes
    // the note, so one odd port does not stop the description of the others.
    const Datatype datatype(id);
    if (datatype.signature().empty()) {
        return "";
    }
    try {
        const auto layout = codec::Layout::of(datatype);
        return std::string(datatype.record_name()) + ", " + std::to_string(layout.size()) +
               (layout.size() == 1 ? " byte: " : " bytes: ") + layout_text(layout);
    } catch (const std::exception& e) {
        return std::string("no layout: ") + e.what();
    }
}

// Lists in, out, fd and event ports in that order. Event ports are gathered from the blocks that
// get_blocks() returns, while the other kinds are asked of the block itself.
std::vector<PortDescription> ports_of(Block& block) {
    std::vector<PortDescription> ports;
    for (const auto& p : block.get_inports_info()) {
        const InPortInternal* in = block.get_inport(p.name);
        std::string note = record_text(p.datatype);
        if (in != nullptr && !in->triggers_run()) {
            note = "side input (a new value does not run the block); " + note;
        }
        ports.push_back({"in", p.name, p.datatype, note});
    }
    for (const auto& p : block.get_outports_info()) {
        ports.push_back({"out", p.name, p.datatype, record_text(p.datatype)});
    }
    for (const auto& p : block.get_fdports_info()) {
        // With both bits set this ends as "readable or writable".
        std::string mask;
        if ((p.mask & EVENT_READABLE) != 0) {
            mask = "readable";
        }
        if ((p.mask & EVENT_WRITABLE) != 0) {
            mask += mask.empty() ? "writable" : " or writable";
        }
        ports.push_back({"fd", p.name, "", "runs the block when " + mask});
    }
    for (Block* leaf : block.get_blocks()) {
        for (const auto& e : leaf->own_eventports()) {
            ports.push_back({"event", e->get_name(), "", "runs the block when fired"});
        }
    }
    return ports;
}

// A required key missing from the configuration gets a sample of its type; keys that name
// a service or an object of the sandbox's simulators get those names.
BlockConfiguration::Value sample_of(const std::string& key, Type type) {
#ifdef VISTREL_DESCRIBE_OPTICS
    // These names let a block that needs a service reach the optics simulator on the sandbox's bus
    // instead of failing on a name nobody owns.
    if (key == "dbus_service" && type == Type::string) {
        return std::string(sim::kOpticsService);
    }
    if (key == "dbus_object" && type == Type::string) {
        return std::string(sim::kOpticsPath);
    }
#else
    (void)key;
#endif
    // The type returned here decides the type the key gets in the configuration, as describe()
    // stores the value as the alternative it finds. Type::any also lands in the default branch,
    // but describe() does not ask for samples of that type.
    switch (type) {
        case Type::boolean:
            return false;
        case Type::integer:
            return 0;
        case Type::floating:
            return 0.0;
        default:
            return std::string();
    }
}

std::string value_text(const BlockConfiguration::Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // Tested before the stream branch, which would print a bool as 1 or 0. Strings are
            // quoted so that the text "1" can be told from the number 1.
            if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, std::string>) {
                return "\"" + v + "\"";
            } else {
                std::ostringstream out;
                out << v;
                return out.str();
            }
        },
        value);
}

const char* type_text(Type type) {
    switch (type) {
        case Type::boolean:
            return "bool";
        case Type::integer:
            return "int";
        case Type::floating:
            return "float";
        case Type::string:
            return "string";
        default:
            return "any";
    }
}

// Required is tested first; of the keys that are not, those read with a fallback show it and the
// rest are "optional".
std::string key_text(const BlockConfiguration::KeyRead& key) {
    if (key.required()) {
        return "required";
    }
    if (key.fallback) {
        return "default " + value_text(*key.fallback);
    }
    return "optional";
}

}  // namespace

// The order of the members matters, because they are destroyed from the last to the first: the
// connection goes before the simulators and the monitor, and the daemon they all talk to goes
// last. The debug sink outlives the connection.
struct Sandbox::State {
    NoDebug debug;
#ifdef VISTREL_DESCRIBE_BUS
    std::unique_ptr<sim::PrivateBus> daemon;
    std::unique_ptr<BusMonitor> monitor;
#ifdef VISTREL_DESCRIBE_POSITIONING
    std::unique_ptr<sim::PositioningService> positioning;
#endif
#ifdef VISTREL_DESCRIBE_OPTICS
    std::unique_ptr<sim::OpticsService> optics;
#endif
#endif
    // Null when there is no private bus; describe() tests it before attaching a pipeline.
    std::unique_ptr<Bus> bus;
    // The name the daemon gave the blocks' connection, by which the monitor tells their messages
    // from others.
    std::string unique_name;
    // Where the blocks' API objects go; served on the sandbox's bus when there is one.
    std::shared_ptr<ombrix::API_Registry> api_objects;
};

Sandbox::Sandbox() : state_(std::make_unique<State>()) {
#ifdef VISTREL_DESCRIBE_BUS
    // The daemon comes first, as the rest connect to its address. The monitor comes before the
    // blocks' connection, so nothing that connection sends once it is up can be missed.
    state_->daemon = std::make_unique<sim::PrivateBus>();
    state_->monitor = std::make_unique<BusMonitor>(state_->daemon->address());
#ifdef VISTREL_DESCRIBE_POSITIONING
    state_->positioning = std::make_unique<sim::PositioningService>(state_->daemon->address());
#endif
#ifdef VISTREL_DESCRIBE_OPTICS
    state_->optics = std::make_unique<sim::OpticsService>(state_->daemon->address());
#endif
    state_->bus = host::connect_bus(state_->daemon->address());
    const char* unique = nullptr;
    sd_bus_get_unique_name(state_->bus->get_bus(), &unique);
    state_->unique_name = unique != nullptr ? unique : "";
    // What the simulators sent while starting is not the blocks'.
    MessagePtr reply;
    // Sends the barrier and reads the monitor up to it, so that the connection's own start-up
    // messages are not counted for the first block described.
    state_->bus->call_method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", reply, "s", kBarrier);
    state_->monitor->until_barrier(state_->unique_name);
#endif
    state_->api_objects = state_->bus ? ombrix::dbus::make_registry(state_->bus->get_bus())
                                      : std::make_shared<ombrix::API_Registry>();
}

Sandbox::~Sandbox() {
    // Blocks are gone; the connection goes before the services and the daemon.
    state_->api_objects.reset();
    state_->bus.reset();
}

// Builds the block over and over, each round supplying what the last one lacked: config gains
// required keys and needed gains caches until a round works and asks for nothing more. The result
// describes the last round. The log sink, the tools, the global helper and the datacache_standin
// state are shared, so two calls must not overlap.
Description Sandbox::describe(const runtime::Registry& registry, const std::string& type,
                              const std::string& origin, const std::string& sample) {
    Description d;
    d.type = type;
    d.origin = origin;
    // An empty object counts as no sample, so the text does not claim a documented configuration.
    d.sample = sample == "{}" ? "" : sample;
    BlockConfiguration config;
    if (!d.sample.empty()) {
        // A sample that is not valid JSON throws to the caller here, before any shared state has
        // been changed.
        config = to_configuration(nlohmann::json::parse(d.sample), type + " sample");
    }
    // Caches the sandbox makes, with their record size.
    std::map<std::pair<int, std::string>, std::uint32_t> needed;
    // Puts the caches back to a known state before a build. The log is cleared last, so that it
    // holds the block's requests and not the creations above.
    auto prepare = [&] {
        datacache_standin::reset();
        for (int channel = 0; channel < kChannels; ++channel) {
            datacache_standin::enable_channel(channel);
        }
        for (const auto& [cache, size] : needed) {
            datacache_standin::create_cache(cache.first, cache.second, size, 16);
        }
        datacache_standin::clear_requests();
    };
    // A reader of one record size drops a cache of any other (and a block that can do
    // without it carries on). Each size is tried on all caches at once: a reader that took
    // its cache still holds the descriptor it registered on.
    auto find_sizes = [&](const std::vector<std::pair<int, std::string>>& caches) {
        // Say one cache wants 16 bytes and another 40. Sizes 1 to 15 fit neither, 16 is recorded
        // for the first and kept for it, and the search goes on with the second until 40, when
        // both are found and the loop ends. At most 128 builds are made.
        std::map<std::pair<int, std::string>, std::uint32_t> found;
        for (std::uint32_t size = 1; size <= kSearchedRecordSize && found.size() < caches.size();
             ++size) {
            for (const auto& cache : caches) {
                needed[cache] = found.count(cache) != 0 ? found[cache] : size;
            }
            prepare();
            // A build that throws at this size finds nothing, and the search moves on to the next
            // size.
            try {
                runtime::Pipeline pipeline(registry, get_tools());
                pipeline.add(type, "sandbox", config);
                const auto requests = datacache_standin::requests();
                for (const auto& cache : caches) {
                    if (found.count(cache) != 0) {
                        continue;
                    }
                    // The last registration of the cache, and whether its descriptor is
                    // still that registration's.
                    int fd = -1;
                    // The log is read in order, because descriptor numbers are reused. If this
                    // cache was registered on 9 and another one later on 9 as well, the first
                    // descriptor must have been closed in between, so the cache was dropped and fd
                    // goes back to -1.
                    for (const auto& r : requests) {
                        if (r.op == datacache_standin::Op::register_cache && r.result >= 0) {
                            if (r.channel == cache.first && r.name == cache.second) {
                                fd = r.fd;
                            } else if (r.fd == fd) {
                                fd = -1;
                            }
                        }
                    }
                    // F_GETFD fails on a closed descriptor, which shows that the block let the
                    // cache go. It is asked while the pipeline still exists, since destroying the
                    // block may close the descriptor too.
                    if (fd >= 0 && ::fcntl(fd, F_GETFD) != -1) {
                        found[cache] = size;
                    }
                }
            } catch (const std::exception&) {
            }
        }
        // A cache for which no size up to 128 worked goes back to 256 bytes.
        for (const auto& cache : caches) {
            needed[cache] = found.count(cache) != 0 ? found[cache] : kSandboxRecordSize;
        }
    };
    host::set_log_sink([](int, std::string_view, std::string_view) {});
    // The tools hold plain pointers into state_, with a null bus when there is no private one.
    // They are set before the first build.
    host::set_tools(InitTools{state_->bus.get(), &state_->debug});
    ombrix::install_global_helper(state_->api_objects, ombrix::ObjectPath(ombrix::dbus::base_path));
    // Runs on return and on a throw alike, so the host is not left with pointers into this
    // sandbox.
    const ScopeExit restore([] {
        host::set_log_sink(nullptr);
        host::set_tools(InitTools{});
        ombrix::install_global_helper({}, ombrix::ObjectPath());
    });

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        prepare();
        // Fresh each round, so only this round's reads are in its log.
        BlockConfiguration round;
        for (const auto& [key, value] : config.values()) {
            // set() is called with the concrete type held by the variant. The init-capture is
            // needed because a structured binding cannot be captured directly before C++20.
            std::visit([&, k = key](const auto& v) { round.set(k, v); }, value);
        }
        // Without this a round that throws early would still show the ports of the round before,
        // and children would be added twice.
        d.problem.clear();
        d.ports.clear();
        d.children.clear();
        {
            // The pipeline is destroyed at the end of this scope, before the request log and the
            // monitor are read, so what the block does while being torn down is counted as well.
            runtime::Pipeline pipeline(registry, get_tools());
            if (state_->bus) {
                pipeline.attach_bus(*state_->bus);
            }
            try {
                Block& block = pipeline.add(type, "sandbox", round);
                // Ports, children and objects are taken before setup, so they are described even
                // when setup or start throws.
                d.ports = ports_of(block);
                d.superblock = dynamic_cast<Superblock*>(&block) != nullptr;
                if (d.superblock) {
                    for (Block* child : block.children()) {
                        d.children.push_back({child->get_name(), ports_of(*child)});
                    }
                }
                d.objects.clear();
                if (state_->api_objects) {
                    for (const ombrix::Object* object : state_->api_objects->objects()) {
                        std::string text = object->path().str() + " (";
                        for (const auto& i : object->interfaces()) {
                            // The text ends in "(" only before the first interface, giving for
                            // example "/a/b (x.Y, x.Z)". summary_line() and describe_markdown()
                            // split this text at its first space.
                            text += (text.back() == '(' ? "" : ", ") + i->name();
                        }
                        d.objects.push_back(text + ")");
                    }
                }
                pipeline.setup();
                d.facts = pipeline.facts("sandbox");
                pipeline.start();
                // A short run lets the block do what it does only once its loop is turning, such
                // as calls made from a timer.
                pipeline.run_for(std::chrono::milliseconds(20));
                pipeline.stop();
            } catch (const std::exception& e) {
                // Not final: the next round clears it, and it stays only if nothing more can be
                // supplied or the rounds run out.
                d.problem = e.what();
            }
        }
        // Taken even after a failed round, because the reads made before the failure tell which
        // required keys are missing.
        d.keys = round.reads();
        d.caches = caches_of(datacache_standin::requests());
#ifdef VISTREL_DESCRIBE_BUS
        MessagePtr reply;
        // Sent on the blocks' own connection after they are gone, so it follows everything they
        // sent there.
        state_->bus->call_method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", reply, "s", kBarrier);
        d.services = services_of(state_->monitor->until_barrier(state_->unique_name));
#endif
        // Fill what it could not do without, and build it again; a block that runs without
        // a missing cache is built again with it, for the ports it then makes.
        bool more = false;
        // Collected first and searched after the loop, because find_sizes() resets the request log
        // that the loop walks.
        std::vector<std::pair<int, std::string>> sized;
        for (const auto& r : datacache_standin::requests()) {
            const std::pair<int, std::string> cache(r.channel, r.name);
            // ENOENT marks a cache that does not exist. emplace() succeeds once per cache, so one
            // that is still refused after being supplied does not ask for another round.
            if (r.op == datacache_standin::Op::register_cache && r.result < 0 &&
                r.error == ENOENT && needed.emplace(cache, kSandboxRecordSize).second) {
                more = true;
                // A reader that takes any size is content with the default of 256 bytes; the
                // others need their exact size searched for.
                if (r.any_size == 0) {
                    sized.push_back(cache);
                }
            }
        }
        if (!sized.empty()) {
            find_sizes(sized);
        }
        // A round that worked but turned up a new cache is not the last: the block is built again
        // with the cache present.
        if (d.problem.empty() && !more) {
            break;
        }
        for (const auto& key : d.keys) {
            // Keys the sample gives are left alone, and a key of type any is skipped because
            // nothing tells what value would suit it.
            if (key.required() && !config.has(key.key) && key.type != Type::any) {
                std::visit([&, k = key.key](const auto& v) { config.set(k, v); },
                           sample_of(key.key, key.type));
                more = true;
            }
        }
        // Nothing was added, so another round would go the same way; the problem, if there is one,
        // stays in the description.
        if (!more) {
            break;
        }
    }
    // Removes the caches and channels of the last round.
    datacache_standin::reset();
    return d;
}

namespace {

void port_lines(std::ostringstream& out, const std::vector<PortDescription>& ports,
                const std::string& indent) {
    for (const auto& p : ports) {
        // Pads the kind to 7 columns: "in" gets 5 spaces and "event" gets 2. The min() keeps at
        // least one space after a longer kind and stops the subtraction from wrapping. Notes are
        // indented by the same 7 columns to stand under the name.
        out << indent << p.kind << std::string(7 - std::min<std::size_t>(p.kind.size(), 6), ' ')
            << p.name;
        if (!p.datatype.empty()) {
            out << "  " << p.datatype;
        }
        out << '\n';
        if (!p.note.empty()) {
            out << indent << "       " << p.note << '\n';
        }
    }
}

std::string facts_text(const BlockConfiguration& facts) {
    std::string text;
    for (const auto& [key, value] : facts.values()) {
        text += (text.empty() ? "" : ", ") + key + " " + value_text(value);
    }
    return text;
}

}  // namespace

// Sections come in a fixed order and say "none" when empty, except children and facts, which are
// left out when they do not apply.
std::string describe_text(const Description& d) {
    std::ostringstream out;
    out << d.type << (d.superblock ? " (superblock)" : "") << ", from " << d.origin << '\n';
    if (!d.sample.empty()) {
        out << "built from the configuration its documentation gives: " << d.sample << '\n';
    }
    if (!d.problem.empty()) {
        out << "\nnot built in the sandbox: " << d.problem
            << "\n(what follows is what it did until then)\n";
    }
    out << "\nports:\n";
    if (d.ports.empty()) {
        out << "  none\n";
    }
    port_lines(out, d.ports, "  ");
    if (d.superblock) {
        out << "\nchildren:\n";
        for (const auto& child : d.children) {
            out << "  " << child.name << '\n';
            port_lines(out, child.ports, "    ");
        }
    }
    out << "\nconfiguration keys:\n";
    if (d.keys.empty()) {
        out << "  none\n";
    }
    for (const auto& key : d.keys) {
        out << "  " << key.key << "  " << type_text(key.type) << ", " << key_text(key) << '\n';
    }
    if (!d.facts.empty()) {
        out << "\nfacts from setup: " << facts_text(d.facts) << '\n';
    }
    out << "\ndatacache:\n";
    if (d.caches.empty()) {
        out << "  none\n";
    }
    for (const auto& c : d.caches) {
        out << "  /dev/datacache" << c.channel << " \"" << c.name << "\": " << c.access << '\n';
    }
    out << "\nAPI objects:\n";
    if (d.objects.empty()) {
        out << "  none\n";
    }
    for (const auto& o : d.objects) {
        out << "  " << o << '\n';
    }
    out << "\nD-Bus:\n";
    if (d.services.empty()) {
        out << "  none\n";
    }
    for (const auto& s : d.services) {
        out << "  " << s.service << '\n';
        for (const auto& use : s.uses) {
            out << "    " << use << '\n';
        }
    }
    return out.str();
}

// Each part added ends in ";", so the last character tells what happened: still ":" means no part
// was added, and ";" is a trailing separator to remove. For one input a and one key k the line is
// "type: in a; keys k". With a problem the line ends in ")" and neither case applies.
std::string summary_line(const Description& d) {
    auto names = [&](const char* kind) {
        std::string text;
        for (const auto& p : d.ports) {
            if (p.kind == kind) {
                text += (text.empty() ? "" : " ") + p.name;
            }
        }
        return text;
    };
    std::string line = d.type + (d.superblock ? " (superblock)" : "") + ":";
    for (const char* kind : {"in", "out", "fd", "event"}) {
        if (const std::string text = names(kind); !text.empty()) {
            line += std::string(" ") + kind + " " + text + ";";
        }
    }
    if (!d.keys.empty()) {
        line += " keys";
        for (const auto& k : d.keys) {
            line += " " + k.key;
        }
        line += ";";
    }
    if (!d.caches.empty()) {
        line += " caches";
        for (const auto& c : d.caches) {
            line += " " + c.name;
        }
        line += ";";
    }
    if (!d.services.empty()) {
        line += " D-Bus";
        for (const auto& s : d.services) {
            line += " " + s.service;
        }
        line += ";";
    }
    if (!d.objects.empty()) {
        line += " API objects";
        for (const auto& o : d.objects) {
            // Keeps the path alone; D-Bus object paths contain no spaces, so the first space is
            // the one before the interfaces.
            line += " " + o.substr(0, o.find(' '));
        }
        line += ";";
    }
    if (!d.problem.empty()) {
        line += " (not built in the sandbox)";
    }
    if (line.back() == ':') {
        line += " no ports, keys, caches or services";
    }
    if (line.back() == ';') {
        line.pop_back();
    }
    return line;
}

std::string describe_markdown(const std::vector<Description>& descriptions) {
    std::ostringstream out;
    out << "# Block inventory\n\n"
        << "Every block type the plug-in registers, in registration order: its ports, the\n"
        << "configuration keys it reads, the datacache caches it opens, the API objects it\n"
        << "serves and what it does on D-Bus, as one instance built in a sandbox shows them.\n"
        << "Generated by\n"
        << "`vistrel-run --describe --markdown`; the runner tests hold it true\n"
        << "(`VISTREL_UPDATE_INVENTORY=1 ctest -R runner_test` rewrites it).\n\n"
        << "A block that follows a service's owner takes the signals it matches only from\n"
        << "the connection that owns the name: one from any other connection is dropped,\n"
        << "logged at level 4 and counted by `vistrel-run --stats`. While the owner cannot\n"
        << "be followed (the daemon refuses to tell it), every sender counts.\n";
    // A bare "|" would end the table column, so free text such as notes and default values passes
    // through here.
    auto cell = [](const std::string& text) {
        std::string escaped;
        for (const char c : text) {
            escaped += c == '|' ? std::string("\\|") : std::string(1, c);
        }
        return escaped;
    };
    for (const auto& d : descriptions) {
        out << "\n## " << d.type << (d.superblock ? " (superblock)" : "") << "\n\n";
        if (!d.problem.empty()) {
            out << "Not built in the sandbox: " << cell(d.problem) << "\n\n";
        }
        out << "| Port | Kind | Datatype | Record |\n|---|---|---|---|\n";
        for (const auto& p : d.ports) {
            out << "| " << p.name << " | " << p.kind << " | "
                << (p.datatype.empty() ? "" : "\"" + p.datatype + "\"") << " | " << cell(p.note)
                << " |\n";
        }
        if (d.superblock) {
            // Children are given by name only; describe_text() lists their ports as well.
            out << "\nChildren:";
            for (const auto& child : d.children) {
                out << " `" << child.name << "`";
            }
            out << "\n";
        }
        if (!d.keys.empty()) {
            out << "\n| Key | Type | |\n|---|---|---|\n";
            for (const auto& key : d.keys) {
                out << "| " << key.key << " | " << type_text(key.type) << " | "
                    << cell(key_text(key)) << " |\n";
            }
        }
        if (!d.facts.empty()) {
            out << "\nFacts from setup: " << cell(facts_text(d.facts)) << "\n";
        }
        if (!d.caches.empty()) {
            out << "\nDatacache:\n\n";
            for (const auto& c : d.caches) {
                out << "- `/dev/datacache" << c.channel << "` \"" << c.name << "\": " << c.access
                    << "\n";
            }
        }
        if (!d.objects.empty()) {
            out << "\nAPI objects:\n\n";
            for (const auto& o : d.objects) {
                // The path goes inside the code marks and the interfaces, with their leading
                // space, after them.
                out << "- `" << o.substr(0, o.find(' ')) << "`" << o.substr(o.find(' ')) << "\n";
            }
        }
        if (!d.services.empty()) {
            out << "\nD-Bus:\n\n";
            for (const auto& s : d.services) {
                out << "- " << s.service << ":";
                for (std::size_t k = 0; k < s.uses.size(); ++k) {
                    // One line per service: the first use follows the colon and later ones are set
                    // off by semicolons, as in "- a.b: follows its owner; looks up its owner".
                    out << (k == 0 ? " " : "; ") << s.uses[k];
                }
                out << "\n";
            }
        }
    }
    return out.str();
}

}  // namespace Vistrel::runner
