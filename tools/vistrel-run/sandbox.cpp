// The sandbox that block types are described in (see describe.h).

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <utility>
#include <variant>

#include "bus_monitor.h"
#include "datacache_standin/control.h"
#include "describe.h"
#include "ombrix/dbus.h"
#include "pipeline_file.h"
#include "scope_exit.h"
#include "vistrel/datatype.h"
#include "vistrel/debug.h"
#include "vistrel/host.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime.h"
#include "vistrel/superblock.h"

#include "optics_service.h"
#include "positioning_service.h"
#include "private_bus.h"

namespace Vistrel::runner {

namespace {

using Type = BlockConfiguration::KeyRead::Type;
// A cache as the block names it: its channel and name.
using Cache = std::pair<int, std::string>;

constexpr int kChannels = 8;
constexpr int kAttempts = 32;
// A cache the sandbox makes for a block that cannot do without it; readers that take any
// size hand out the first bytes of a larger record.
constexpr std::uint32_t kSandboxRecordSize = 256;
// Record sizes tried for a reader of one size (the driver's records are small).
constexpr std::uint32_t kSearchedRecordSize = 128;

class NoDebug : public DebugSink {
  public:
    void set(std::string_view, DebugValue) override {}
};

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

}  // namespace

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
            break;
    }
    std::string text = "{";
    for (const auto& member : layout.members()) {
        text += (text.size() > 1 ? ", " : "") + std::to_string(member.offset) + ": " +
                layout_text(member.layout);
    }
    return text + "}";
}

namespace {

// "frame_timestamp, 16 bytes: {0: int64, 8: int32}".
std::string record_text(const std::string& id) {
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
    if (key == "dbus_service" && type == Type::string) {
        return std::string(sim::kOpticsService);
    }
    if (key == "dbus_object" && type == Type::string) {
        return std::string(sim::kOpticsPath);
    }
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

// The stand-in as each round finds it: every channel enabled, the caches the sandbox makes.
void prepare_standin(const std::map<Cache, std::uint32_t>& needed) {
    datacache_standin::reset();
    for (int channel = 0; channel < kChannels; ++channel) {
        datacache_standin::enable_channel(channel);
    }
    for (const auto& [cache, size] : needed) {
        datacache_standin::create_cache(cache.first, cache.second, size, 16);
    }
    datacache_standin::clear_requests();
}

// The last registration of the cache, and whether its descriptor is still that
// registration's.
bool holds_registration(const std::vector<datacache_standin::Request>& requests,
                        const Cache& cache) {
    int fd = -1;
    for (const auto& r : requests) {
        if (r.op == datacache_standin::Op::register_cache && r.result >= 0) {
            if (r.channel == cache.first && r.name == cache.second) {
                fd = r.fd;
            } else if (r.fd == fd) {
                fd = -1;
            }
        }
    }
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// A reader of one record size drops a cache of any other (and a block that can do without it
// carries on). Each size is tried on all caches at once: a reader that took its cache still
// holds the descriptor it registered on.
void find_record_sizes(const runtime::Registry& registry, const std::string& type,
                       const BlockConfiguration& config, const std::vector<Cache>& caches,
                       std::map<Cache, std::uint32_t>& needed) {
    std::map<Cache, std::uint32_t> found;
    for (std::uint32_t size = 1; size <= kSearchedRecordSize && found.size() < caches.size();
         ++size) {
        for (const auto& cache : caches) {
            needed[cache] = found.count(cache) != 0 ? found[cache] : size;
        }
        prepare_standin(needed);
        try {
            runtime::Pipeline pipeline(registry, get_tools());
            pipeline.add(type, "sandbox", config);
            const auto requests = datacache_standin::requests();
            for (const auto& cache : caches) {
                if (found.count(cache) == 0 && holds_registration(requests, cache)) {
                    found[cache] = size;
                }
            }
        } catch (const std::exception&) {
        }
    }
    for (const auto& cache : caches) {
        needed[cache] = found.count(cache) != 0 ? found[cache] : kSandboxRecordSize;
    }
}

// Fresh each round, so only this round's reads are in its log.
BlockConfiguration fresh_copy(const BlockConfiguration& config) {
    BlockConfiguration round;
    for (const auto& [key, value] : config.values()) {
        std::visit([&, k = key](const auto& v) { round.set(k, v); }, value);
    }
    return round;
}

// "path (interface, ...)" for every API object.
std::vector<std::string> objects_of(const ombrix::API_Registry& api_objects) {
    std::vector<std::string> objects;
    for (const ombrix::Object* object : api_objects.objects()) {
        std::string text = object->path().str() + " (";
        for (const auto& i : object->interfaces()) {
            text += (text.back() == '(' ? "" : ", ") + i->name();
        }
        objects.push_back(text + ")");
    }
    return objects;
}

// One block built, set up, started, run for a moment and stopped, with what it showed on the
// way; a fault on the way is its problem.
void build_once(const runtime::Registry& registry, const std::string& type,
                BlockConfiguration& round, Bus* bus, const ombrix::API_Registry* api_objects,
                Description& d) {
    d.problem.clear();
    d.ports.clear();
    d.children.clear();
    runtime::Pipeline pipeline(registry, get_tools());
    if (bus != nullptr) {
        pipeline.attach_bus(*bus);
    }
    try {
        Block& block = pipeline.add(type, "sandbox", round);
        d.ports = ports_of(block);
        d.superblock = dynamic_cast<Superblock*>(&block) != nullptr;
        if (d.superblock) {
            for (Block* child : block.children()) {
                d.children.push_back({child->get_name(), ports_of(*child)});
            }
        }
        d.objects.clear();
        if (api_objects != nullptr) {
            d.objects = objects_of(*api_objects);
        }
        pipeline.setup();
        d.facts = pipeline.facts("sandbox");
        pipeline.start();
        pipeline.run_for(std::chrono::milliseconds(20));
        pipeline.stop();
    } catch (const std::exception& e) {
        d.problem = e.what();
    }
}

// Caches the block could not open are made for the next round (true when one was new): a
// block that runs without a missing cache is built again with it, for the ports it then
// makes. A reader of one record size gets a cache of the size it reads.
bool add_missing_caches(const runtime::Registry& registry, const std::string& type,
                        const BlockConfiguration& config, std::map<Cache, std::uint32_t>& needed) {
    bool more = false;
    std::vector<Cache> sized;
    for (const auto& r : datacache_standin::requests()) {
        const Cache cache(r.channel, r.name);
        if (r.op == datacache_standin::Op::register_cache && r.result < 0 && r.error == ENOENT &&
            needed.emplace(cache, kSandboxRecordSize).second) {
            more = true;
            if (r.any_size == 0) {
                sized.push_back(cache);
            }
        }
    }
    if (!sized.empty()) {
        find_record_sizes(registry, type, config, sized, needed);
    }
    return more;
}

// Required keys missing from the configuration get a sample; true when one did.
bool fill_required(const std::vector<BlockConfiguration::KeyRead>& keys,
                   BlockConfiguration& config) {
    bool filled = false;
    for (const auto& key : keys) {
        if (key.required() && !config.has(key.key) && key.type != Type::any) {
            std::visit([&, k = key.key](const auto& v) { config.set(k, v); },
                       sample_of(key.key, key.type));
            filled = true;
        }
    }
    return filled;
}

}  // namespace

struct Sandbox::State {
    NoDebug debug;
    std::unique_ptr<sim::PrivateBus> daemon;
    std::unique_ptr<BusMonitor> monitor;
    std::unique_ptr<sim::PositioningService> positioning;
    std::unique_ptr<sim::OpticsService> optics;
    std::unique_ptr<Bus> bus;
    std::string unique_name;
    // Where the blocks' API objects go; served on the sandbox's bus when there is one.
    std::shared_ptr<ombrix::API_Registry> api_objects;
    // What the sandbox's connection sent since the last barrier.
    std::vector<Sent> sent_since_barrier() {
        MessagePtr reply;
        bus->call_method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", reply, "s", kBarrier);
        return monitor->until_barrier(unique_name);
    }
};

Sandbox::Sandbox() : state_(std::make_unique<State>()) {
    state_->daemon = std::make_unique<sim::PrivateBus>();
    state_->monitor = std::make_unique<BusMonitor>(state_->daemon->address());
    state_->positioning = std::make_unique<sim::PositioningService>(state_->daemon->address());
    state_->optics = std::make_unique<sim::OpticsService>(state_->daemon->address());
    state_->bus = host::connect_bus(state_->daemon->address());
    const char* unique = nullptr;
    sd_bus_get_unique_name(state_->bus->get_bus(), &unique);
    state_->unique_name = unique != nullptr ? unique : "";
    // What the simulators sent while starting is not the blocks'.
    state_->sent_since_barrier();
    state_->api_objects = state_->bus ? ombrix::dbus::make_registry(state_->bus->get_bus())
                                      : std::make_shared<ombrix::API_Registry>();
}

Sandbox::~Sandbox() {
    // Blocks are gone; the connection goes before the services and the daemon.
    state_->api_objects.reset();
    state_->bus.reset();
}

Description Sandbox::describe(const runtime::Registry& registry, const std::string& type,
                              const std::string& origin, const std::string& sample) {
    Description d;
    d.type = type;
    d.origin = origin;
    d.sample = sample == "{}" ? "" : sample;
    BlockConfiguration config;
    if (!d.sample.empty()) {
        config = to_configuration(nlohmann::json::parse(d.sample), type + " sample");
    }
    // Caches the sandbox makes, with their record size.
    std::map<Cache, std::uint32_t> needed;
    host::set_log_sink([](int, std::string_view, std::string_view) {});
    host::set_tools(InitTools{state_->bus.get(), &state_->debug});
    ombrix::install_global_helper(state_->api_objects, ombrix::ObjectPath(ombrix::dbus::base_path));
    const ScopeExit restore([] {
        host::set_log_sink(nullptr);
        host::set_tools(InitTools{});
        ombrix::install_global_helper({}, ombrix::ObjectPath());
    });

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        prepare_standin(needed);
        BlockConfiguration round = fresh_copy(config);
        build_once(registry, type, round, state_->bus.get(), state_->api_objects.get(), d);
        d.keys = round.reads();
        d.caches = caches_of(datacache_standin::requests());
        d.services = services_of(state_->sent_since_barrier());
        // Fill what it could not do without, and build it again.
        bool more = add_missing_caches(registry, type, config, needed);
        if (d.problem.empty() && !more) {
            break;
        }
        more = fill_required(d.keys, config) || more;
        if (!more) {
            break;
        }
    }
    datacache_standin::reset();
    return d;
}

}  // namespace Vistrel::runner
