// AutoRotationMonitor: publishes the positioning service's AutoRotation property of one
// channel on "auto_rotation_out" (int) and fires "event_port" when a change signal brings
// a new value. Configuration: "channel" (int, required). Talks to
// com.velk.Positioning.AutoRotation on the host's bus: a property read when built and in
// start(), then PropertiesChanged of /com/velk/Positioning/AutoRotation/<channel>, taken
// only from the name's current owner (followed through NameOwnerChanged).

#include "auto_rotation_monitor.h"

#include <cerrno>
#include <cstring>

#include "port_types.h"
#include "vistrel/log.h"

namespace {

constexpr const char* kService = "com.velk.Positioning.AutoRotation";
constexpr const char* kInterface = "com.velk.Positioning.AutoRotation";
constexpr const char* kProperty = "AutoRotation";
constexpr const char* kDaemon = "org.freedesktop.DBus";

std::string object_path(std::int32_t channel) {
    return "/com/velk/Positioning/AutoRotation/" + std::to_string(channel);
}

}  // namespace

AutoRotationMonitor::AutoRotationMonitor(std::string name,
                                         const Vistrel::BlockConfiguration& config,
                                         const Vistrel::InitTools& tools)
    : Vistrel::Block(std::move(name), config),
      auto_rotation_out_(add_outport(std::make_unique<Vistrel::OutPort<std::int32_t>>(
          "auto_rotation_out", Vistrel::Datatype(datatype_id::int32)))),
      event_port_(make_eventport("event_port")),
      channel_(config.getInt("channel")) {
    const auto value = read_auto_rotation(tools.bus, channel_);
    auto_rotation_.store(value.value_or(0), std::memory_order_release);
    auto_rotation_out_->set(auto_rotation_.load(std::memory_order_acquire));
}

AutoRotationMonitor::~AutoRotationMonitor() {
    // Unref removes the matches; no handler may run once the block is gone.
    match_slot_.reset();
    owner_slot_.reset();
}

Vistrel::BlockConfiguration AutoRotationMonitor::setup(const Vistrel::BlockConfiguration&) {
    Vistrel::BlockConfiguration facts;
    facts.set("AutoRotation", static_cast<int>(auto_rotation_.load(std::memory_order_acquire)));
    return facts;
}

std::optional<std::int32_t> AutoRotationMonitor::read_auto_rotation(Vistrel::Bus* bus,
                                                                    std::int32_t channel) {
    const std::string path = object_path(channel);
    if (bus == nullptr) {
        // Without a bus there is no service to follow.
        monitoring_ = false;
        return std::nullopt;
    }
    Vistrel::MessagePtr reply;
    try {
        bus->get_property(kService, path.c_str(), kInterface, kProperty, reply, "i");
    } catch (const Vistrel::SDBusError& e) {
        if (e.get_errno() == EHOSTUNREACH) {
            monitoring_ = false;
        } else {
            Vistrel::ilog(1) << "Failed to get property 'AutoRotation' from " << path << ": "
                             << e.what();
        }
        return std::nullopt;
    }
    std::int32_t value = 0;
    if (sd_bus_message_read(reply.get(), "i", &value) > 0) {
        return value;
    }
    Vistrel::ilog(1) << "Failed to read current auto rotation from DBus reply";
    return std::nullopt;
}

void AutoRotationMonitor::start() {
    if (!monitoring_) {
        return;
    }
    Vistrel::Bus* bus = Vistrel::get_tools().bus;
    if (bus == nullptr) {
        // No bus: the service counts as absent, so the re-read yields nothing.
        monitoring_ = false;
        Vistrel::ilog(1) << "Failed to get updated AutoRotation";
        return;
    }
    follow_owner(*bus);

    const std::string path = object_path(channel_);
    const std::string rule = "type='signal',interface='org.freedesktop.DBus.Properties',path='" +
                             path + "',member='PropertiesChanged'";
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_match(bus->get_bus(), &slot, rule.c_str(), on_properties_changed, this);
    if (r < 0) {
        Vistrel::ilog(1) << "Failed to add PropertiesChanged match: " << std::strerror(-r);
    } else {
        match_slot_.reset(slot);
    }

    const auto value = read_auto_rotation(bus, channel_);
    if (!value) {
        Vistrel::ilog(1) << "Failed to get updated AutoRotation";
    } else if (*value != auto_rotation_.load(std::memory_order_acquire)) {
        auto_rotation_.store(*value, std::memory_order_release);
        event_port_->fire();
    }
}

bool AutoRotationMonitor::process() {
    auto_rotation_out_->set(auto_rotation_.load(std::memory_order_acquire));
    return true;
}

// Subscribes to owner changes of the service name before asking for the owner, so that no
// change between the two is missed.
void AutoRotationMonitor::follow_owner(Vistrel::Bus& bus) {
    const std::string rule =
        std::string(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
        kService + "'";
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_match(bus.get_bus(), &slot, rule.c_str(), on_name_owner_changed, this);
    if (r < 0) {
        Vistrel::ilog(2) << "Failed to follow the owner of " << kService << ": "
                         << std::strerror(-r);
    } else {
        owner_slot_.reset(slot);
    }

    Vistrel::MessagePtr reply;
    try {
        bus.call_method(kDaemon, "/org/freedesktop/DBus", kDaemon, "GetNameOwner", reply, "s",
                        kService);
    } catch (const Vistrel::SDBusError& e) {
        // No owner yet: NameOwnerChanged tells when one comes.
        if (!sd_bus_error_has_name(&e.error(), SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            Vistrel::ilog(2) << "Failed to get the owner of " << kService << ": " << e.what();
        }
        return;
    }
    const char* owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) > 0 && owner != nullptr) {
        owner_ = owner;
    }
}

int AutoRotationMonitor::on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<AutoRotationMonitor*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::strcmp(sender, kDaemon) != 0) {
        return 0;
    }
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) > 0 &&
        std::strcmp(name, kService) == 0) {
        self->owner_ = new_owner;
    }
    return 0;
}

int AutoRotationMonitor::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<AutoRotationMonitor*>(userdata);
    // Anyone on the bus may emit a signal on this path; only the service's counts.
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || self->owner_.empty() || self->owner_ != sender) {
        return 0;
    }

    int r = sd_bus_message_skip(m, "s");
    if (r < 0 || (r = sd_bus_message_enter_container(m, 'a', "{sv}")) <= 0) {
        Vistrel::ilog(1) << "Failed to enter PropertiesChanged container";
        return r < 0 ? r : -EBADMSG;
    }
    for (;;) {
        if (sd_bus_message_enter_container(m, 'e', "sv") < 1) {
            return 0;
        }
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 1) {
            Vistrel::ilog(1) << "Failed to read property: " << std::strerror(-r);
            return r;
        }
        if (std::strcmp(key, kProperty) == 0) {
            break;
        }
        if ((r = sd_bus_message_skip(m, "v")) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }

    r = sd_bus_message_enter_container(m, 'v', "i");
    if (r < 0) {
        Vistrel::ilog(1) << "Failed to enter array container (property): " << std::strerror(-r);
        return r;
    }
    std::int32_t value = 0;
    r = sd_bus_message_read(m, "i", &value);
    // A zero count would leave the value unread; it cannot count as one.
    if (r <= 0) {
        Vistrel::ilog(1) << "Failed to read current auto rotation from PropertiesChanged";
        return r < 0 ? r : -EBADMSG;
    }
    if (value != self->auto_rotation_.load(std::memory_order_acquire)) {
        self->auto_rotation_.store(value, std::memory_order_release);
        self->event_port_->fire();
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return 0;
}
