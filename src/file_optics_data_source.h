#pragma once

// FileOpticsDataSource: the optics data source of the frame-inject configuration, which runs
// without an optics service. It knows the optics name and, when a correction-data file for
// that name exists, the file's path; it answers nothing for every other fact and has no
// events. It also keeps the last values the frame-inject inbound block published (dioptre,
// magnification, efl, f-number, IR-cut); of these only the magnification is visible, through
// getMagnification().
//
// Used from one thread (construction, start() and the inbound block's process()); no locks.

#include <optional>
#include <string>

#include "optics_data_source.h"

// "/usr/lib/firmware/extra_optics_data/correction_data_" + name + ".json".
std::string correction_data_path(const std::string& optics_name);

class FileOpticsDataSource : public OpticsDataSource {
  public:
    FileOpticsDataSource() = default;

    // Each makes its member present with the given text, replacing an earlier value.
    void setCalibrationDataPath(const std::string& path) { calibration_data_path_ = path; }
    void setOpticsName(const std::string& name) { optics_name_ = name; }

    // What the superblock does with its "optics_name": nothing for an empty name or one
    // with a space or a "/"; otherwise the correction-data path when a file system entry of
    // any kind is there (links followed), then the name. An error of the status call other
    // than absence throws std::filesystem::filesystem_error.
    void applyOpticsName(const std::string& name);

    std::optional<bool> getControllableFocus() override { return controllable_focus_; }
    std::optional<bool> getControllableDayNight() override { return controllable_day_night_; }
    std::optional<bool> getResetReady() override { return reset_ready_; }
    std::optional<double> getMagnification() override { return magnification; }
    std::optional<double> getMaxMagnification() override { return max_magnification_; }
    std::optional<bool> getIsDay() override { return is_day_; }
    std::optional<std::string> getDayNightMode() override { return day_night_mode_; }
    std::optional<double> getLightMeasure() override { return light_measure_; }
    std::optional<std::int32_t> getDioptreHandle() override { return dioptre_handle_; }
    std::optional<std::int32_t> getFNumberHandle() override { return f_number_handle_; }
    std::optional<std::int32_t> getLightMeasureHandle() override { return light_measure_handle_; }
    std::optional<std::string> getCalibrationDataPath() override { return calibration_data_path_; }
    std::optional<std::string> getOpticsName() override { return optics_name_; }
    std::optional<IrisTypeInfo> getIrisType() override { return iris_type_; }
    std::optional<double> getMinDioptre() override { return min_dioptre_; }
    std::optional<double> getMaxDioptre() override { return max_dioptre_; }
    std::optional<std::int32_t> getCurrentLensId() override { return current_lens_id_; }
    std::optional<bool> getZoomTraceEnabled() override { return zoom_trace_enabled_; }
    // Fixed values, with the path, the name and the day/night mode asked through the
    // interface.
    OpticsInfo probe() override;
    void startListening(OpticsEventListener&) override {}
    void stopListening() override {}

    // The frame-inject block's memory of what it last published; empty until then.
    std::optional<double> dioptre;
    std::optional<double> magnification;

  private:
    std::optional<double> max_magnification_;

  public:
    std::optional<double> efl;
    std::optional<double> f_number;
    std::optional<bool> ir_cut;

  private:
    std::optional<bool> controllable_focus_;
    std::optional<bool> controllable_day_night_;
    std::optional<bool> reset_ready_;
    std::optional<bool> is_day_;
    std::optional<std::string> day_night_mode_;
    std::optional<double> light_measure_;
    std::optional<std::int32_t> dioptre_handle_;
    std::optional<std::int32_t> f_number_handle_;
    std::optional<std::int32_t> light_measure_handle_;
    std::optional<std::int32_t> current_lens_id_;
    std::optional<std::string> calibration_data_path_;
    std::optional<std::string> optics_name_;
    std::optional<IrisTypeInfo> iris_type_;
    std::optional<double> min_dioptre_;
    std::optional<double> max_dioptre_;
    std::optional<bool> zoom_trace_enabled_;
};
