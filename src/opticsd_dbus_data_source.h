#pragma once

// OpticsdDbusDataSource: the optics data source of the OpticsdConnection configuration. It
// answers every query by a synchronous call to the optics service (destination "service",
// one object path carrying com.velk.Optics2, Focus1, Iris1, Zoom1, DayNight1 and
// LightSensor1), hands out the opticsd socket descriptors, and turns the service's signals
// into calls of an OpticsEventListener.
//
// Queries: a bus error, an unreadable reply or a null string answers nothing, and nothing
// is cached. A host without a bus (null bus object) is a host where the service is absent:
// every query answers nothing, without a log. The handle queries throw std::runtime_error
// "Invalid file descriptor" for a descriptor below 1; otherwise the answer is a duplicate
// that the caller owns (-1 when it cannot be duplicated).
//
// Signals: startListening(bus, listener) installs the matches for DayNightChanged,
// PropertiesChanged and FocusPositionResetDone on the object path. A signal reaches the
// listener only if its sender currently owns the service name (SignalSenderCheck; where the
// owner cannot be followed, every signal counts). A null connection installs nothing. The
// subscriptions last until stopListening() or destruction; the listener must outlive them.
//
// Threads: queries block the calling thread (construction, start(), setup()); handlers run
// where the host dispatches the connection and call the listener there. No locks.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "optics_data_source.h"
#include "signal_sender_check.h"
#include "vistrel/bus.h"

class OpticsdDbusDataSource : public OpticsDataSource {
  public:
    // `bus` may be null and must outlive the source. No bus traffic here.
    OpticsdDbusDataSource(Vistrel::Bus* bus, std::string service, std::string object_path);
    ~OpticsdDbusDataSource() override;
    OpticsdDbusDataSource(const OpticsdDbusDataSource&) = delete;
    OpticsdDbusDataSource& operator=(const OpticsdDbusDataSource&) = delete;

    std::optional<bool> getControllableFocus() override;
    std::optional<bool> getControllableDayNight() override;
    std::optional<bool> getResetReady() override;
    std::optional<double> getMagnification() override;
    std::optional<double> getMaxMagnification() override;
    std::optional<bool> getIsDay() override;
    std::optional<std::string> getDayNightMode() override;
    std::optional<double> getLightMeasure() override;
    std::optional<std::int32_t> getDioptreHandle() override;
    std::optional<std::int32_t> getFNumberHandle() override;
    std::optional<std::int32_t> getLightMeasureHandle() override;
    std::optional<std::string> getCalibrationDataPath() override;
    std::optional<std::string> getOpticsName() override;
    std::optional<IrisTypeInfo> getIrisType() override;
    std::optional<double> getMinDioptre() override;
    std::optional<double> getMaxDioptre() override;
    std::optional<std::int32_t> getCurrentLensId() override;
    std::optional<bool> getZoomTraceEnabled() override;
    // Fourteen queries with defaults; logs at level 3 when it took more than 100 ms.
    OpticsInfo probe() override;
    // Refused: throws std::runtime_error "Use the other startListening(..)".
    void startListening(OpticsEventListener& listener) override;
    // Throws std::runtime_error when already listening or when a match cannot be added
    // (the matches added before it stay until stopListening()).
    void startListening(sd_bus* bus, OpticsEventListener* listener);
    void stopListening() override;

    // What the handlers get as user data.
    struct SignalContext {
        OpticsEventListener* listener = nullptr;
        const SignalSenderCheck* sender_check = nullptr;
    };
    // The three signal handlers; each returns 0.
    static int on_day_night_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int on_focus_reset_done(sd_bus_message* m, void* userdata, sd_bus_error* error);

    // The handle queries' step after the read: throws below 1, else a caller-owned
    // duplicate, -1 when dup fails. (A descriptor below 1 cannot cross a bus daemon, so
    // this step is reachable on its own.)
    static std::int32_t adopt_handle(int fd);

  private:
    // The reply of a method call (`property_type` 0) or a property get, null when the bus
    // call failed or there is no bus.
    Vistrel::MessagePtr ask(const char* interface, const char* member, char property_type);
    template <typename T>
    std::optional<T> call(const char* interface, const char* member, char type);
    template <typename T>
    std::optional<T> property(const char* interface, const char* name, char type);
    std::optional<std::int32_t> handle(const char* interface, const char* member);
    void add_match(sd_bus* bus, const char* interface, const char* member,
                   sd_bus_message_handler_t handler, const char* failure);

    Vistrel::Bus* bus_;
    std::string service_;
    std::string object_path_;
    // One slot per installed signal match, in installation order.
    std::vector<Vistrel::SlotPtr> subscriptions_;
    SignalSenderCheck sender_check_;
    SignalContext context_;
};
