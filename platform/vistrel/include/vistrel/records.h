#pragma once

#include <vector>

// Records the framework itself defines.

// "/prefix/well-known.fvf/sensor_exposure": exposure time in seconds, then the linear gain
// factors (the first is the sensor gain).
struct sensor_exposure {
    float exposure_time;
    std::vector<float> gains;
};
