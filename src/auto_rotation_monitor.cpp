// AutoRotationMonitor: publishes the positioning service's AutoRotation property of one
// channel on "auto_rotation_out" (int) and fires "event_port" when a change signal brings
// a new value. Configuration: "channel" (int, required). Talks to
// com.velk.Positioning.AutoRotation on the host's bus: a property read when built and in
// start(), then PropertiesChanged of /com/velk/Positioning/AutoRotation/<channel>, taken
// only from the name's current owner.

#include "auto_rotation_monitor.h"

#include <cerrno>
#include <cstring>

#include "port_types.h"
#include "vistrel/log.h"

namespace {

constexpr const char* kService = "com.velk.Positioning.AutoRotation";
constexpr const char* kInterface = "com.velk.Positioning.AutoRotation";
constexpr const char* kProperty = "AutoRotation";

std::string object_path(std::int32_t channel) {
    return "/com/velk/Positioning/AutoRotation/" + std::to_string(channel);
}

}  // namespace

AutoRotationMonitor::AutoRotationMonitor(std::string name,
                                         const Vistrel::BlockConfiguration& config,
                                         const Vistrel::InitTools& tools)
    : Vistrel::Block(std::move(name), config, ports),
      channel_(config.getInt("channel")),
      sender_check_(kService) {
    bind_port(auto_rotation_out_, "auto_rotation_out");
    bind_port(event_port_, "event_port");
    const auto value = read_auto_rotation(tools.bus, channel_);
    auto_rotation_.store(value.value_or(0), std::memory_order_release);
    auto_rotation_out_->set(auto_rotation_.load(std::memory_order_acquire));
}

AutoRotationMonitor::~AutoRotationMonitor() {
    // Unref removes the matches; no handler may run once the block is gone.
    match_slot_.reset();
    sender_check_.stop();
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
    sender_check_.follow(bus->get_bus());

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

int AutoRotationMonitor::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<AutoRotationMonitor*>(userdata);
    // Anyone on the bus may emit a signal on this path; only the service's counts.
    if (!self->sender_check_.accepts(m)) {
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
