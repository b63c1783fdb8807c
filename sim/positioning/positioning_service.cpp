/*
 * Serves simulated D-Bus objects, one per channel, from a connection and thread of its own, so
 * that a client can be tested against normal and faulty answers. A request enters through
 * on_message(), which finds the channel in its user data, and answer() replies from the stored
 * value and the service-wide reply mode. Operations called from outside pass through run(), so
 * they share that state with the service thread under one lock. Signals are built and sent by
 * send_changed(), which ends with a round trip to the bus daemon. ForgedSender uses the same
 * helper on a separate connection.
 */
#include "positioning_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bus_connection.h"

namespace sim {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";

// One text for every channel. It has to agree with answer() and value_body(): a read-only property
// of type "i", and the methods Get, GetAll and Set.
constexpr const char* kIntrospection =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
    "<arg name=\"property_name\" direction=\"in\" type=\"s\"/>"
    "<arg name=\"value\" direction=\"out\" type=\"v\"/></method>\n"
    "  <method name=\"GetAll\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
    "<arg name=\"props\" direction=\"out\" type=\"a{sv}\"/></method>\n"
    "  <method name=\"Set\"><arg name=\"interface_name\" direction=\"in\" type=\"s\"/>"
    "<arg name=\"property_name\" direction=\"in\" type=\"s\"/>"
    "<arg name=\"value\" direction=\"in\" type=\"v\"/></method>\n"
    "  <signal name=\"PropertiesChanged\"><arg type=\"s\" name=\"interface_name\"/>"
    "<arg type=\"a{sv}\" name=\"changed_properties\"/>"
    "<arg type=\"as\" name=\"invalidated_properties\"/></signal>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/>"
    "</method>\n"
    " </interface>\n"
    " <interface name=\"com.velk.Positioning.AutoRotation\">\n"
    "  <property name=\"AutoRotation\" type=\"i\" access=\"read\">\n"
    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"true\"/>\n"
    "  </property>\n"
    " </interface>\n"
    "</node>\n";

// sd-bus calls return a negative errno on failure, hence the sign change for strerror. Zero and
// positive results pass, which lets a body writer return 0 for "nothing appended".
void check(int r, const std::string& what) {
    if (r < 0) {
        throw std::runtime_error("Positioning simulator: " + what + ": " + std::strerror(-r));
    }
}

std::string unique_name_of(sd_bus* bus) {
    const char* name = nullptr;
    check(sd_bus_get_unique_name(bus, &name), "no unique name");
    // The returned std::string is a copy; the pointer itself belongs to the connection.
    return name;
}

// Returns once the daemon has handled everything this connection sent before: it answers
// a connection's messages in order, so by then earlier signals have been routed.
void wait_routed_on(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &error, &raw, "");
    // Reply and error are both taken care of before check(), which may throw; from there on only r
    // is needed.
    Vistrel::MessagePtr reply(raw);
    sd_bus_error_free(&error);
    check(r, "round trip to the bus daemon failed");
}

using BodyWriter = std::function<int(sd_bus_message*)>;

void send_changed(sd_bus* bus, const std::string& path, const BodyWriter& body) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, path.c_str(), kProperties, "PropertiesChanged");
    // Ownership is handed over before the first check(), so a failure while filling or sending
    // still releases the message.
    Vistrel::MessagePtr signal(raw);
    check(r, "cannot build PropertiesChanged");
    check(body(signal.get()), "cannot fill PropertiesChanged");
    check(sd_bus_send(bus, signal.get(), nullptr), "cannot send PropertiesChanged");
    // sd_bus_send() may merely queue the signal. The round trip goes out after it on the same
    // connection, so its answer shows that the signal has reached the daemon.
    wait_routed_on(bus);
}

// The value is captured by copy because the writer outlives this call. For 90 the arguments are
// the interface, 1 dictionary entry, "AutoRotation", variant type "i", 90, and 0 for an empty list
// of invalidated names.
BodyWriter value_body(std::int32_t value) {
    return [value](sd_bus_message* m) {
        return sd_bus_message_append(m, "sa{sv}as", kPositioningInterface, 1, kAutoRotationProperty,
                                     "i", value, 0);
    };
}

}  // namespace

std::string auto_rotation_path(int channel) {
    return "/com/velk/Positioning/AutoRotation/" + std::to_string(channel);
}

PositioningService::PositioningService(const std::string& address)
    : PositioningService(address, Options{}) {}

// unique_name_ is read from bus_, so bus_ has to stay declared before it in the class.
PositioningService::PositioningService(const std::string& address, Options options)
    : bus_(connect_bus(address, options.call_timeout_usec)),
      unique_name_(unique_name_of(bus_.get())) {
    for (int number : options.channels) {
        // Each Channel lives on the heap because its address becomes the handler's user data and
        // must stay the same while the slot exists.
        auto channel = std::make_unique<Channel>(
            Channel{this, number, auto_rotation_path(number), options.value, nullptr});
        sd_bus_slot* slot = nullptr;
        // sd-bus refuses an invalid object path. Channel -1 would end in "/-1", and since '-' is
        // not allowed in a path, the constructor throws.
        check(
            sd_bus_add_object(bus_.get(), &slot, channel->path.c_str(), on_message, channel.get()),
            "cannot serve " + channel->path);
        channel->slot.reset(slot);
        channels_[number] = std::move(channel);
    }
    // The name is requested after the objects are registered, so a client that sees the name
    // appear finds them in place.
    if (options.on_bus) {
        check(sd_bus_request_name(bus_.get(), kPositioningName, 0),
              std::string("cannot take the name ") + kPositioningName);
    }
    // Started last: up to here the constructor has the connection and the channels to itself.
    thread_.start([this](ServiceThread::Wait& wait) {
        // After the daemon went away the queue is still served, so callers get their errors.
        if (connected_) {
            connected_ = serve_bus(bus_.get(), wait);
        }
    });
}

PositioningService::~PositioningService() {
    // The thread must have ended before the channels go, since on_message() works on raw Channel
    // pointers.
    thread_.stop();
    // The objects go before the connection.
    channels_.clear();
}

PositioningService::Channel& PositioningService::channel(int number) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is valid because the Channel objects are not const themselves.
    return const_cast<Channel&>(std::as_const(*this).channel(number));
}

const PositioningService::Channel& PositioningService::channel(int number) const {
    auto it = channels_.find(number);
    if (it == channels_.end()) {
        throw std::invalid_argument("Positioning simulator: no channel " + std::to_string(number));
    }
    return *it->second;
}

void PositioningService::set_value(int number, std::int32_t value) {
    // The value is stored before the signal leaves, so a Get prompted by the signal is answered
    // with the new value. If sending throws, the new value stays stored.
    run([&] {
        Channel& c = channel(number);
        c.value = value;
        send_changed(bus_.get(), c.path, value_body(value));
    });
}

void PositioningService::set_value_quietly(int number, std::int32_t value) {
    run([&] { channel(number).value = value; });
}

std::int32_t PositioningService::value(int number) const {
    // run() returns nothing, so the result comes out through a captured local.
    std::int32_t result = 0;
    run([&] { result = channel(number).value; });
    return result;
}

void PositioningService::set_reply(Reply reply) {
    // The mode holds for all channels and lasts until the next reply_ call. Change signals are not
    // affected by it.
    run([&] { reply_ = reply; });
}

void PositioningService::reply_error(const std::string& name, const std::string& message) {
    // Mode, name and message change in a single run(), so no other work under the lock can find
    // the error mode paired with an older text.
    run([&] {
        reply_ = Reply::error;
        error_name_ = name;
        error_message_ = message;
    });
}

void PositioningService::emit_other_properties(int number) {
    run([&] {
        // Two entries follow the count 2: "Speed" as the double 1.5 and "Mode" as the string
        // "auto". 1.5 must stay a double literal, because "d" reads a double from the variable
        // arguments.
        send_changed(bus_.get(), channel(number).path, [](sd_bus_message* m) {
            return sd_bus_message_append(m, "sa{sv}as", kPositioningInterface, 2, "Speed", "d", 1.5,
                                         "Mode", "s", "auto", 0);
        });
    });
}

void PositioningService::emit_wrong_type(int number) {
    run([&] {
        // The message is well formed and differs from the normal signal just in the variant's
        // type, so a reader notices it when it tries to open the variant as "i".
        send_changed(bus_.get(), channel(number).path, [](sd_bus_message* m) {
            return sd_bus_message_append(m, "sa{sv}as", kPositioningInterface, 1,
                                         kAutoRotationProperty, "s", "ninety", 0);
        });
    });
}

void PositioningService::emit_invalidated(int number) {
    run([&] {
        send_changed(bus_.get(), channel(number).path, [](sd_bus_message* m) {
            // The count 0 means that no key, type or value follows for the dictionary; the 1 after
            // it already counts the invalidated names.
            return sd_bus_message_append(m, "sa{sv}as", kPositioningInterface, 0, 1,
                                         kAutoRotationProperty);
        });
    });
}

void PositioningService::emit_malformed(int number, Malformed kind) {
    run([&] {
        // Each body matches its own signature, so sd-bus builds and sends it; the fault is for the
        // receiver to find. In other_dictionary the 5 follows its key directly, as "{si}" has no
        // variant and so takes no type string.
        send_changed(bus_.get(), channel(number).path, [kind](sd_bus_message* m) {
            switch (kind) {
                case Malformed::no_arguments:
                    return 0;
                case Malformed::interface_only:
                    return sd_bus_message_append(m, "s", kPositioningInterface);
                case Malformed::int_first:
                    return sd_bus_message_append(m, "ia{sv}as", 7, 1, kAutoRotationProperty, "i", 5,
                                                 0);
                case Malformed::other_dictionary:
                    return sd_bus_message_append(m, "sa{si}as", kPositioningInterface, 1,
                                                 kAutoRotationProperty, 5, 0);
            }
            // Reached for a value outside the enumerators; check() turns it into an exception
            // before anything is sent.
            return -EINVAL;
        });
    });
}

void PositioningService::take_name() {
    run([&] {
        // With flags 0 the request neither queues nor replaces an owner. It fails, and so throws,
        // when another connection holds the name or this one already has it.
        check(sd_bus_request_name(bus_.get(), kPositioningName, 0),
              std::string("cannot take the name ") + kPositioningName);
        wait_routed_on(bus_.get());
    });
}

void PositioningService::release_name() {
    run([&] {
        // Gives up the name alone: the objects stay registered and can still be called through the
        // unique name. Releasing a name that is not held throws.
        check(sd_bus_release_name(bus_.get(), kPositioningName),
              std::string("cannot release the name ") + kPositioningName);
        wait_routed_on(bus_.get());
    });
}

std::string PositioningService::unique_name() const {
    // Needs no lock, as the string is set in the constructor and not changed afterwards.
    return unique_name_;
}

int PositioningService::on_message(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)error;
    auto* channel = static_cast<Channel*>(userdata);
    // Returning 0 tells sd-bus that the message was not handled here.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) {
        return 0;
    }
    return answer_or_fail(m, [&] { return channel->service->answer(*channel, m); });
}

// Checks run from the general to the specific: method, arguments, interface, property, then
// access. A Set of an unknown property is therefore answered with "unknown property", not
// "read-only".
int PositioningService::answer(Channel& c, sd_bus_message* m) {
    if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect")) {
        return sd_bus_reply_method_return(m, "s", kIntrospection);
    }
    const bool get = sd_bus_message_is_method_call(m, kProperties, "Get");
    const bool get_all = sd_bus_message_is_method_call(m, kProperties, "GetAll");
    const bool set = sd_bus_message_is_method_call(m, kProperties, "Set");
    if (!get && !get_all && !set) {
        return 0;
    }
    const char* interface = nullptr;
    const char* property = nullptr;
    // GetAll carries no property name, so property stays null and the comparison further down has
    // to test get_all first. The value of a Set is left unread, since Set is refused anyway.
    int r = get_all ? sd_bus_message_read(m, "s", &interface)
                    : sd_bus_message_read(m, "ss", &interface, &property);
    if (r <= 0) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Expected %s",
                                          get_all ? "(s)" : "(ss...)");
    }
    // An empty interface name is accepted, as the D-Bus specification allows; the property is then
    // found by its name alone.
    if (*interface != '\0' && std::strcmp(interface, kPositioningInterface) != 0) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface '%s'", interface);
    }
    if (!get_all && std::strcmp(property, kAutoRotationProperty) != 0) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "Unknown property '%s'",
                                          property);
    }
    if (set) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                          "Property '%s' is read-only", property);
    }
    // Counted after the checks: refused requests are left out, while those answered by a fault
    // mode are included. Atomic because get_calls() reads it without the lock.
    get_calls_.fetch_add(1);

    switch (reply_) {
        case Reply::error:
            // The "%s" keeps percent signs in the configured message from being taken as format
            // directives.
            return sd_bus_reply_method_errorf(m, error_name_.c_str(), "%s", error_message_.c_str());
        case Reply::no_value:
            return sd_bus_reply_method_return(m, "");
        case Reply::wrong_type:
            return get ? sd_bus_reply_method_return(m, "v", "s", "ninety")
                       : sd_bus_reply_method_return(m, "a{sv}", 1, kAutoRotationProperty, "s",
                                                    "ninety");
        case Reply::value:
            break;
    }
    // Get returns the bare variant, GetAll a dictionary with one entry. With 90 stored, that is
    // "i" 90 against {"AutoRotation": "i" 90}.
    return get ? sd_bus_reply_method_return(m, "v", "i", c.value)
               : sd_bus_reply_method_return(m, "a{sv}", 1, kAutoRotationProperty, "i", c.value);
}

ForgedSender::ForgedSender(const std::string& address, std::uint64_t call_timeout_usec)
    : bus_(connect_bus(address, call_timeout_usec)) {}

// Path and body equal those of set_value(), so a receiver can tell the two apart by the sender
// alone. The channel is not looked up, and the service's stored value stays as it was.
void ForgedSender::emit_value(int channel, std::int32_t value) {
    send_changed(bus_.get(), auto_rotation_path(channel), value_body(value));
}

std::string ForgedSender::unique_name() const {
    return unique_name_of(bus_.get());
}

}  // namespace sim
