// OpticsdDbusDataSource: optics facts, opticsd descriptors and optics events from the optics
// service on D-Bus (see the header).

#include "opticsd_dbus_data_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "vistrel/log.h"

namespace {

// Answers questions about the optics over D-Bus and passes the service's signals on to a listener.
// Each getter goes through ask() as a method call or a property read, and a failed request becomes
// an empty optional, which probe() mostly turns into a default. Descriptors are duplicated before
// they are handed out. startListening() registers the signal handlers with context_ as their user
// data, and a handler has accepted() check listener and sender before it parses the message.
// stopListening() drops the subscriptions and runs from the destructor as well.
constexpr const char* kOptics = "com.velk.Optics2";
constexpr const char* kFocus = "com.velk.Focus1";
constexpr const char* kIris = "com.velk.Iris1";
constexpr const char* kZoom = "com.velk.Zoom1";
constexpr const char* kDayNight = "com.velk.DayNight1";
constexpr const char* kLightSensor = "com.velk.LightSensor1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct IrisKind {
    const char* text;
    bool p_iris;
    bool dc_iris;
};
// Matched by exact text in getIrisType(). "Unknown" is an accepted kind with neither flag, which
// differs from a text not listed here: that one gives no iris type at all.
constexpr IrisKind kIrisKinds[] = {
    {"Manual", false, false}, {"Unknown", false, false}, {"DC", false, true},
    {"P", true, false},       {"i-CS", true, false},     {"Camblock", true, false},
};

// One value of `type` from where the reply stands; nothing when it cannot be read.
template <typename T>
std::optional<T> read_value(sd_bus_message* reply, char type) {
    // The read returns 0 at the end of the message and a negative number on error, so both count
    // as nothing read. The text points into the reply and is copied before the reply is released.
    if constexpr (std::is_same_v<T, std::string>) {
        const char* text = nullptr;
        if (sd_bus_message_read_basic(reply, type, &text) <= 0 || text == nullptr) {
            return std::nullopt;
        }
        return std::string(text);
    } else if constexpr (std::is_same_v<T, bool>) {
        // sd-bus writes a 'b' as a full int, so a bool variable would be overrun.
        int value = 0;
        if (sd_bus_message_read_basic(reply, type, &value) <= 0) {
            return std::nullopt;
        }
        return value != 0;
    } else {
        T value{};
        if (sd_bus_message_read_basic(reply, type, &value) <= 0) {
            return std::nullopt;
        }
        return value;
    }
}

// Gives the handlers their context, or null when the signal is to be dropped. The match rules name
// no sender, so this is where the sender is tested.
const OpticsdDbusDataSource::SignalContext* accepted(sd_bus_message* m, void* userdata) {
    const auto* context = static_cast<const OpticsdDbusDataSource::SignalContext*>(userdata);
    if (context == nullptr || context->listener == nullptr) {
        return nullptr;
    }
    if (context->sender_check != nullptr && !context->sender_check->accepts(m)) {
        return nullptr;
    }
    return context;
}

}  // namespace

// sender_check_ is built from the member service_, as the parameter has been moved from. sd-bus is
// later given the address of context_, so the object has to stay in place while it is subscribed.
OpticsdDbusDataSource::OpticsdDbusDataSource(Vistrel::Bus* bus, std::string service,
                                             std::string object_path)
    : bus_(bus),
      service_(std::move(service)),
      object_path_(std::move(object_path)),
      sender_check_(service_),
      context_{nullptr, &sender_check_} {}

OpticsdDbusDataSource::~OpticsdDbusDataSource() {
    // sd-bus holds the address of context_, so the subscriptions must end before the members go.
    stopListening();
}

// A zero property_type asks for a method call without arguments, otherwise for a property of that
// one-letter type. A missing bus and a bus error look alike to the caller: the reply is empty.
// Other exceptions pass through.
Vistrel::MessagePtr OpticsdDbusDataSource::ask(const char* interface, const char* member,
                                               char property_type) {
    Vistrel::MessagePtr reply;
    if (bus_ == nullptr) {
        return reply;
    }
    try {
        if (property_type == '\0') {
            bus_->call_method(service_.c_str(), object_path_.c_str(), interface, member, reply, "");
        } else {
            const char signature[2] = {property_type, '\0'};
            bus_->get_property(service_.c_str(), object_path_.c_str(), interface, member, reply,
                               signature);
        }
    } catch (const Vistrel::SDBusError&) {
        reply.reset();
    }
    return reply;
}

template <typename T>
std::optional<T> OpticsdDbusDataSource::call(const char* interface, const char* member, char type) {
    const Vistrel::MessagePtr reply = ask(interface, member, '\0');
    return reply ? read_value<T>(reply.get(), type) : std::nullopt;
}

template <typename T>
std::optional<T> OpticsdDbusDataSource::property(const char* interface, const char* name,
                                                 char type) {
    const Vistrel::MessagePtr reply = ask(interface, name, type);
    return reply ? read_value<T>(reply.get(), type) : std::nullopt;
}

std::int32_t OpticsdDbusDataSource::adopt_handle(int fd) {
    // Descriptor 0 is turned down along with negative ones, by an exception and not an empty
    // result. A failed duplication comes back as -1, so a caller that gets a value still has to
    // test its sign.
    if (fd < 1) {
        throw std::runtime_error("Invalid file descriptor");
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

std::optional<std::int32_t> OpticsdDbusDataSource::handle(const char* interface,
                                                          const char* member) {
    // The reply owns this descriptor; the caller gets a duplicate of its own (close-on-exec,
    // so that no child process inherits the optics daemon's socket).
    const Vistrel::MessagePtr reply = ask(interface, member, '\0');
    const auto fd = reply ? read_value<std::int32_t>(reply.get(), 'h') : std::nullopt;
    if (!fd) {
        return std::nullopt;
    }
    return adopt_handle(*fd);
}

std::optional<bool> OpticsdDbusDataSource::getControllableFocus() {
    return property<bool>(kFocus, "ControllableFocus", 'b');
}

std::optional<bool> OpticsdDbusDataSource::getControllableDayNight() {
    return property<bool>(kDayNight, "ControllableDayNight", 'b');
}

std::optional<bool> OpticsdDbusDataSource::getResetReady() {
    const auto status = property<std::string>(kOptics, "ResetStatus", 's');
    if (!status) {
        return std::nullopt;
    }
    return *status == "ready";
}

std::optional<double> OpticsdDbusDataSource::getMagnification() {
    return call<double>(kZoom, "GetMagnification", 'd');
}

std::optional<double> OpticsdDbusDataSource::getMaxMagnification() {
    return property<double>(kZoom, "MaxMagnification", 'd');
}

std::optional<bool> OpticsdDbusDataSource::getIsDay() {
    const auto text = call<std::string>(kDayNight, "GetDayNight", 's');
    if (!text) {
        return std::nullopt;
    }
    // Text other than "day" counts as false. Whether there was an answer at all matters too, as
    // probe() sets ir_cut from that.
    return *text == "day";
}

std::optional<std::string> OpticsdDbusDataSource::getDayNightMode() {
    return call<std::string>(kDayNight, "GetDayNightMode", 's');
}

std::optional<double> OpticsdDbusDataSource::getLightMeasure() {
    return call<double>(kLightSensor, "GetLightMeasure", 'd');
}

std::optional<std::int32_t> OpticsdDbusDataSource::getDioptreHandle() {
    return handle(kFocus, "GetDioptreHandle");
}

std::optional<std::int32_t> OpticsdDbusDataSource::getFNumberHandle() {
    return handle(kIris, "GetFNumberHandle");
}

std::optional<std::int32_t> OpticsdDbusDataSource::getLightMeasureHandle() {
    return handle(kLightSensor, "GetLightMeasureHandle");
}

std::optional<std::string> OpticsdDbusDataSource::getCalibrationDataPath() {
    return call<std::string>(kOptics, "GetCalibrationDataPath", 's');
}

std::optional<std::string> OpticsdDbusDataSource::getOpticsName() {
    return property<std::string>(kOptics, "OpticsName", 's');
}

std::optional<IrisTypeInfo> OpticsdDbusDataSource::getIrisType() {
    const auto text = property<std::string>(kIris, "IrisType", 's');
    if (!text) {
        return std::nullopt;
    }
    for (const IrisKind& kind : kIrisKinds) {
        if (*text == kind.text) {
            return IrisTypeInfo{*text, kind.p_iris, kind.dc_iris};
        }
    }
    // Unlisted text ends like a failed read, so probe() reports an empty iris type with both flags
    // false, but it leaves this line in the log.
    Vistrel::ilog(2) << "Unexpected value of iris type:" << *text;
    return std::nullopt;
}

std::optional<double> OpticsdDbusDataSource::getMinDioptre() {
    return property<double>(kFocus, "MinDioptre", 'd');
}

std::optional<double> OpticsdDbusDataSource::getMaxDioptre() {
    return property<double>(kFocus, "MaxDioptre", 'd');
}

std::optional<std::int32_t> OpticsdDbusDataSource::getCurrentLensId() {
    return property<std::int32_t>(kOptics, "CurrentLensId", 'i');
}

std::optional<bool> OpticsdDbusDataSource::getZoomTraceEnabled() {
    return property<bool>(kZoom, "ZoomTraceEnabled", 'b');
}

// Collects the answers first and fills in defaults afterwards, so a failed request affects its own
// facts alone. No descriptor is fetched, so the caller has none to close.
OpticsInfo OpticsdDbusDataSource::probe() {
    const auto began = std::chrono::steady_clock::now();
    // Through the interface, in this order, so that an override is honoured.
    OpticsDataSource& self = *this;
    const auto iris = self.getIrisType();
    const auto is_day = self.getIsDay();
    const auto light = self.getLightMeasure();
    const auto path = self.getCalibrationDataPath();
    const auto focus = self.getControllableFocus();
    const auto mode = self.getDayNightMode();
    const auto magnification = self.getMagnification();
    const auto max_magnification = self.getMaxMagnification();
    const auto name = self.getOpticsName();
    const auto reset = self.getResetReady();
    const auto min_dioptre = self.getMinDioptre();
    const auto max_dioptre = self.getMaxDioptre();
    const auto lens = self.getCurrentLensId();
    const auto zoom_trace = self.getZoomTraceEnabled();

    OpticsInfo info;
    info.calibration_data_path = path.value_or("");
    info.dc_iris = iris ? iris->dc_iris : false;
    info.motorized_focus = focus.value_or(false);
    // Whether the service answered decides the flag, not what it answered: a night reading gives
    // ir_cut true and current_ir_cut false.
    info.ir_cut = is_day.has_value();
    info.light_sensor = light.has_value();
    info.p_iris = iris ? iris->p_iris : false;
    info.iris_type = iris ? iris->type : "";
    info.current_ir_cut = is_day.value_or(true);
    // Left optional, so that the inbound block can skip the filter output when the mode is
    // unknown.
    info.day_night_mode = mode;
    info.light_measure = light.value_or(-1.0);
    info.magnification = magnification.value_or(1.0);
    info.max_magnification = max_magnification.value_or(1.0);
    info.optics_name = name.value_or("Unknown");
    info.reset_ready = reset.value_or(false);
    info.min_dioptre = min_dioptre.value_or(0.0);
    info.max_dioptre = max_dioptre.value_or(1.0);
    info.current_lens_id = lens.value_or(-1);
    info.zoom_trace_enabled = zoom_trace.value_or(true);

    const auto elapsed = std::chrono::steady_clock::now() - began;
    // The limit is 100 ms, compared in nanoseconds. The logged figure is cut to whole
    // milliseconds, so 100.4 ms passes the limit and is logged as 100.
    if (elapsed > std::chrono::nanoseconds(100'000'000)) {
        Vistrel::ilog(3) << "Took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                         << "ms to probe the optics.";
    }
    return info;
}

void OpticsdDbusDataSource::startListening(OpticsEventListener&) {
    throw std::runtime_error("Use the other startListening(..)");
}

void OpticsdDbusDataSource::add_match(sd_bus* bus, const char* interface, const char* member,
                                      sd_bus_message_handler_t handler, const char* failure) {
    const std::string rule = std::string("type='signal',interface='") + interface + "',path='" +
                             object_path_ + "',member='" + member + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(bus, &slot, rule.c_str(), handler, &context_) < 0) {
        throw std::runtime_error(failure);
    }
    // Takes ownership of the slot; releasing it removes the match. If a later add_match() throws,
    // the earlier ones stay subscribed until stopListening().
    subscriptions_.emplace_back(slot);
}

void OpticsdDbusDataSource::startListening(sd_bus* bus, OpticsEventListener* listener) {
    // One context_ serves the three handlers, so a second listener would replace the first in all
    // of them. A call without a bus adds no subscription and may be repeated later with one.
    if (!subscriptions_.empty()) {
        throw std::runtime_error("Already listening, do you want multiple listeners?");
    }
    if (bus == nullptr) {
        // No bus, no service: nothing to hear.
        return;
    }
    context_.listener = listener;
    // Followed first, so that the owner is known before the first signal is dispatched.
    sender_check_.follow(bus);
    add_match(bus, kDayNight, "DayNightChanged", on_day_night_changed,
              "Failed to add day/night signal handler...");
    // This signal has the same interface whichever of the object's interfaces changed, so
    // on_properties_changed() tells them apart by the first argument.
    add_match(bus, kProperties, "PropertiesChanged", on_properties_changed,
              "Failed to add properties changed signal handler...");
    add_match(bus, kOptics, "FocusPositionResetDone", on_focus_reset_done,
              "Failed to focus reset done signal handler...");
}

void OpticsdDbusDataSource::stopListening() {
    // Slots go first, so no handler can run once the sender check is stopped.
    subscriptions_.clear();
    sender_check_.stop();
}

int OpticsdDbusDataSource::on_day_night_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const SignalContext* context = accepted(m, userdata);
    if (context == nullptr) {
        // Returning 0 lets sd-bus pass the message on to other handlers, here as after a parse
        // failure.
        return 0;
    }
    const char* day_night = nullptr;
    const char* unused_text = nullptr;
    double unused_value = 0.0;
    // Arguments must be read in the order they were sent. The last two are not used, but a signal
    // lacking them is logged and does not reach the listener. Text other than "day" is passed on
    // as false.
    if (sd_bus_message_read_basic(m, 's', &day_night) > 0 &&
        sd_bus_message_read_basic(m, 's', &unused_text) > 0 &&
        sd_bus_message_read_basic(m, 'd', &unused_value) > 0) {
        context->listener->onDayNightChanged(std::strcmp(day_night, "day") == 0);
    } else {
        Vistrel::ilog(4) << "Failed to parse day/night signal";
    }
    return 0;
}

int OpticsdDbusDataSource::on_focus_reset_done(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const SignalContext* context = accepted(m, userdata);
    if (context != nullptr) {
        context->listener->onFocusResetDone();
    }
    return 0;
}

namespace {

enum class Followed { none, optics, day_night, zoom };

Followed followed_interface(const char* name) {
    if (std::strcmp(name, kOptics) == 0) {
        return Followed::optics;
    }
    if (std::strcmp(name, kDayNight) == 0) {
        return Followed::day_night;
    }
    if (std::strcmp(name, kZoom) == 0) {
        return Followed::zoom;
    }
    return Followed::none;
}

// The variant's value of `type`, the variant left; false on any failure.
template <typename T>
bool read_variant(sd_bus_message* m, char type, T& value) {
    // Entering fails when the variant holds another type. A text result points into the message,
    // and a 'b' needs an int as T. After a failure the read position may be inside the variant,
    // which is why the handler stops there.
    const char contents[2] = {type, '\0'};
    return sd_bus_message_enter_container(m, 'v', contents) > 0 &&
           sd_bus_message_read_basic(m, type, &value) > 0 && sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

int OpticsdDbusDataSource::on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const SignalContext* context = accepted(m, userdata);
    if (context == nullptr) {
        return 0;
    }
    OpticsEventListener& listener = *context->listener;
    const char* interface = nullptr;
    // The message opens with the name of the interface that changed, then an array of key and
    // variant pairs. The list of invalidated names that follows in the standard signal is not
    // read.
    if (sd_bus_message_read_basic(m, 's', &interface) <= 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) {
        return 0;
    }
    const Followed which = followed_interface(interface);
    if (which == Followed::none) {
        return 0;
    }
    // Entering gives 0 at the end of the array, which ends the loop. Entries are delivered as they
    // are read, so when a later one is malformed the listener has already had the earlier ones.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(m, 's', &key) <= 0) {
            return 0;
        }
        if (which == Followed::optics && std::strcmp(key, "ResetStatus") == 0) {
            const char* text = nullptr;
            if (!read_variant(m, 's', text)) {
                return 0;
            }
            Vistrel::ilog(4) << "Received optics status: " << text;
            listener.onResetStatusChanged(std::strcmp(text, "ready") == 0);
        } else if (which == Followed::optics && std::strcmp(key, "CurrentLensId") == 0) {
            std::int32_t id = 0;
            if (!read_variant(m, 'i', id)) {
                return 0;
            }
            Vistrel::ilog(4) << "Received current lens id: " << id;
            listener.onCurrentLensIdChanged(id);
        } else if (which == Followed::day_night && std::strcmp(key, "DayNightMode") == 0) {
            const char* text = nullptr;
            if (!read_variant(m, 's', text)) {
                return 0;
            }
            listener.onDayNightModeChanged(text);
        } else if (which == Followed::zoom && std::strcmp(key, "ZoomTraceEnabled") == 0) {
            int enabled = 0;
            if (!read_variant(m, 'b', enabled)) {
                return 0;
            }
            Vistrel::ilog(4) << "Zoom trace: " << (enabled != 0 ? "enabled" : "disabled");
            listener.onZoomTraceChanged(enabled != 0);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        // Leaving works only when the entry has been read to its end, which is why the last branch
        // skips the variant of a key it does not handle.
        if (sd_bus_message_exit_container(m) < 0) {
            return 0;
        }
    }
    return 0;
}
