#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// Records the framework itself defines.

// "/prefix/well-known.fvf/sensor_exposure": exposure time in seconds, then the linear gain
// factors (the first is the sensor gain).
struct sensor_exposure {
    float exposure_time;
    std::vector<float> gains;
};

// "frame-metadata": the frame's metadata entries by key. The port's record is the map; the
// alternatives keep this order (string, float, int, float array, int array).
using frame_metadata_value =
    std::variant<std::string, float, std::int32_t, std::vector<float>, std::vector<std::int32_t>>;
using frame_metadata = std::unordered_map<std::string, frame_metadata_value>;
