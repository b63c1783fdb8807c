#pragma once

// The port vocabulary of the plug-in: the datatype ids of its ports and the records shared
// between blocks. A record's layout is fixed by the signature in its id.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vistrel/records.h"

namespace datatype_id {
inline constexpr const char* motion_stat = "/prefix/well-known.a((xi)nnn)/motion_stat";
inline constexpr const char* sensor_exposure = "/prefix/well-known.fvf/sensor_exposure";
inline constexpr const char* frame_timestamp = "/prefix/well-known.xi/frame_timestamp";
inline constexpr const char* boolean = "/prefix/well-known.b/bool";
inline constexpr const char* float32 = "/prefix/well-known.f/float";
inline constexpr const char* int32 = "/prefix/well-known.i/int";
inline constexpr const char* string = "/prefix/well-known.s/string";
inline constexpr const char* pt_pair = "/prefix/well-known.ff/pt_pair";
inline constexpr const char* fov_type = "/prefix/well-known.ff/fov_type";
inline constexpr const char* dioptre_ctrl = "/prefix/well-known.ffi/dioptre_ctrl";
inline constexpr const char* f_number = "/prefix/well-known.f/f_number";
inline constexpr const char* timestamped_float = "/prefix/well-known.fu/timestamped_float";
inline constexpr const char* dioptre_range = "/prefix/well-known.ffffff/dioptre_range";
inline constexpr const char* move_responses = "/prefix/well-known.a(bbi)/move_responses";
inline constexpr const char* magnification_move = "/prefix/well-known.bb/magnification_move";
inline constexpr const char* f_number_range = "/prefix/well-known.ffff/f_number_range";
inline constexpr const char* background_appearance_settings =
    "/prefix/well-known.bbfbb/background_appearance_settings";
}  // namespace datatype_id

// "xi". All zero means the frame carries no time.
struct frame_timestamp {
    std::int64_t seconds;
    std::int32_t microseconds;

    bool valid() const { return seconds > 0 || microseconds > 0; }
};

// "ff": what the pair measures depends on the port.
struct pt_pair {
    float pan;
    float tilt;
};

// "ff", degrees.
struct fov_type {
    float horizontal;
    float vertical;
};

// One element of "a((xi)nnn)".
struct motion_stat_element {
    std::int64_t seconds;
    std::int32_t microseconds;
    // The time is a nested (xi) group of 16 bytes, so the values start at 16.
    alignas(8) std::int16_t values[3];
};

// "bbfbb": the scene-intelligence settings of the background appearance.
struct background_appearance_settings {
    bool saturation_reduction;
    bool sharpness_reduction;
    float mask_impact;
    bool invert_mask;
    bool enabled;
};

// "a((xi)nnn)": a view of elements owned by the producing block, valid until its next run.
struct motion_stat {
    std::uint32_t count;
    const motion_stat_element* elements;
};
