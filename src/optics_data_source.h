#pragma once

// What the optics blocks know of the mounted optics, and where they learn it.
//
// OpticsDataSource answers each fact as a value or nothing (unknown, or the optics have no
// such feature); probe() gathers them all with defaults. The optics connection superblock
// makes one source, owns it and lends it to its children. Queries may block (the D-Bus
// source makes synchronous calls): call them from construction, start() or setup(), never
// from process(). A handle returned by the handle queries belongs to the caller, and each
// call yields a new one.
//
// OpticsEventListener receives the source's events; every operation does nothing unless
// overridden. A listener must outlive its subscription (until stopListening() or the
// source's destruction).

#include <cstdint>
#include <optional>
#include <string>

struct IrisTypeInfo {
    std::string type;  // as the optics report it, e.g. "DC"
    bool p_iris = false;
    bool dc_iris = false;

    bool operator==(const IrisTypeInfo&) const = default;
};

// Every optics fact with a concrete value (day_night_mode may stay unknown).
struct OpticsInfo {
    std::string calibration_data_path;
    bool dc_iris = false;
    bool motorized_focus = false;
    bool ir_cut = false;
    bool light_sensor = false;
    bool p_iris = false;
    std::string iris_type;
    bool current_ir_cut = false;  // true = day
    std::optional<std::string> day_night_mode;
    double light_measure = 0.0;
    double magnification = 0.0;
    double max_magnification = 0.0;
    std::string optics_name;
    bool reset_ready = false;
    double min_dioptre = 0.0;
    double max_dioptre = 0.0;
    std::int32_t current_lens_id = 0;
    bool zoom_trace_enabled = false;

    bool operator==(const OpticsInfo&) const = default;
};

class OpticsEventListener {
  public:
    virtual ~OpticsEventListener() = default;
    virtual void onDayNightChanged(bool is_day) { (void)is_day; }
    virtual void onFocusResetDone() {}
    virtual void onDayNightModeChanged(const std::string& mode) { (void)mode; }
    virtual void onResetStatusChanged(bool ready) { (void)ready; }
    virtual void onCurrentLensIdChanged(std::int32_t lens_id) { (void)lens_id; }
    virtual void onZoomTraceChanged(bool enabled) { (void)enabled; }
};

// The operations keep this order: it is the interface's slot order.
class OpticsDataSource {
  public:
    virtual ~OpticsDataSource() = default;
    virtual std::optional<bool> getControllableFocus() = 0;
    virtual std::optional<bool> getControllableDayNight() = 0;
    virtual std::optional<bool> getResetReady() = 0;
    virtual std::optional<double> getMagnification() = 0;
    virtual std::optional<double> getMaxMagnification() = 0;
    virtual std::optional<bool> getIsDay() = 0;
    virtual std::optional<std::string> getDayNightMode() = 0;
    virtual std::optional<double> getLightMeasure() = 0;
    virtual std::optional<std::int32_t> getDioptreHandle() = 0;
    virtual std::optional<std::int32_t> getFNumberHandle() = 0;
    virtual std::optional<std::int32_t> getLightMeasureHandle() = 0;
    virtual std::optional<std::string> getCalibrationDataPath() = 0;
    virtual std::optional<std::string> getOpticsName() = 0;
    virtual std::optional<IrisTypeInfo> getIrisType() = 0;
    virtual std::optional<double> getMinDioptre() = 0;
    virtual std::optional<double> getMaxDioptre() = 0;
    virtual std::optional<std::int32_t> getCurrentLensId() = 0;
    virtual std::optional<bool> getZoomTraceEnabled() = 0;
    virtual OpticsInfo probe() = 0;
    virtual void startListening(OpticsEventListener& listener) = 0;
    virtual void stopListening() = 0;

  protected:
    OpticsDataSource() = default;
    OpticsDataSource(const OpticsDataSource&) = default;
    OpticsDataSource& operator=(const OpticsDataSource&) = default;
};
