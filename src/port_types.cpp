/*
 * Holds nothing but compile-time checks, so a change to a port record's size or field positions
 * stops the build.
 */
#include "port_types.h"

// The records cross library boundaries, so their layout is checked where they are defined.
static_assert(sizeof(frame_timestamp) == 16 && offsetof(frame_timestamp, microseconds) == 8);
static_assert(sizeof(pt_pair) == 8 && offsetof(pt_pair, tilt) == 4);
static_assert(sizeof(fov_type) == 8 && offsetof(fov_type, vertical) == 4);
// The time ends at byte 12 and is padded to 16; three 2-byte values end at 22, rounded up to 24.
static_assert(sizeof(motion_stat_element) == 24 && offsetof(motion_stat_element, values) == 16);
static_assert(sizeof(motion_stat) == 16 && offsetof(motion_stat, elements) == 8);
static_assert(sizeof(sensor_exposure) == 32 && offsetof(sensor_exposure, gains) == 8);
static_assert(sizeof(background_appearance_settings) == 12 &&
              offsetof(background_appearance_settings, mask_impact) == 4 &&
              offsetof(background_appearance_settings, invert_mask) == 8);
