// FileOpticsDataSource: the optics facts of the frame-inject configuration (see the header).

#include "file_optics_data_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

constexpr const char* kCorrectionDataPrefix =
    "/usr/lib/firmware/extra_optics_data/correction_data_";

// Absence (of the file or of a folder on the way) is an answer, any other failure is not.
bool entry_exists(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        return false;
    }
    throw std::filesystem::filesystem_error("Failed to check for the optics correction data", path,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

std::string correction_data_path(const std::string& optics_name) {
    return kCorrectionDataPrefix + optics_name + ".json";
}

void FileOpticsDataSource::applyOpticsName(const std::string& name) {
    // The name sits inside one file name of the firmware folder, so "." and ".." stay in it;
    // a "/" could lead out of it and is taken as no name, like a space.
    if (name.empty() || name.find(' ') != std::string::npos ||
        name.find('/') != std::string::npos) {
        return;
    }
    const std::string path = correction_data_path(name);
    if (entry_exists(path)) {
        setCalibrationDataPath(path);
    }
    setOpticsName(name);
}

OpticsInfo FileOpticsDataSource::probe() {
    OpticsInfo info;
    info.calibration_data_path = getCalibrationDataPath().value_or("");
    info.dc_iris = false;
    info.motorized_focus = true;
    info.ir_cut = true;
    info.light_sensor = false;
    info.p_iris = true;
    info.iris_type = "";
    info.current_ir_cut = true;
    info.day_night_mode = getDayNightMode().value_or("auto");
    info.light_measure = 0.0;
    info.magnification = 1.0;
    info.max_magnification = 80.0;
    info.optics_name = getOpticsName().value_or("");
    info.reset_ready = true;
    info.min_dioptre = 0.0;
    info.max_dioptre = 10.0 / 3.0;
    info.current_lens_id = 0;
    info.zoom_trace_enabled = true;
    return info;
}
