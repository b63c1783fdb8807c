#pragma once

// The pan/tilt head's state, kept in the datacache by the positioning process, brought into
// the pipeline frame by frame. Each cache is read at the frame's time, or the newest record
// is taken when the frame carries no time.
//
// PanTiltMoveReader: whether the head moves and, while it does, its target speed in degrees and
// that speed relative to the field of view. Ports: PanTiltMoveReader::ports. Reads "position"
// (once, for the full-turn scales), "move" and "optics" on channel 0; no configuration keys. A
// cache that cannot be registered only disables the outputs that need it. Outputs come on every
// frame while the head moves and once more on the first frame after it stops.
//
// PanTiltPositionReader: the compensated pan/tilt position at each frame's time, published once
// per distinct record. Ports: PanTiltPositionReader::ports. Reads "pos_compensated" (no size
// check) on the device given by "channel" (int, default 0); the block is not built when the
// cache cannot be registered.

#include <cstdint>
#include <memory>
#include <string>

#include "datacache/datacache_reader.h"
#include "fov_reader.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// One record of "position": only the full-turn scales are read.
struct datacache_api_position_type {
    std::uint8_t other[8];
    std::uint32_t pan_scale;   // units of the move speeds per full pan turn
    std::uint32_t tilt_scale;  // the same for tilt
};

// One record of "move".
struct datacache_api_moving_type {
    std::uint32_t moving;  // non-zero while the head moves
    std::int32_t target_pan_speed;
    std::int32_t target_tilt_speed;
    std::uint8_t other[8];
};

// One record of "pos_compensated": only the position is read.
struct datacache_api_pos_compensated_type {
    float pan;
    float tilt;
    std::uint8_t other[8];
};

class PanTiltMoveReader : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<frame_timestamp>("frame_time_in", datatype_id::frame_timestamp),
        Vistrel::out_port<bool>("pt_move_out", datatype_id::boolean),
        Vistrel::out_port<pt_pair>("pt_target_speed_out", datatype_id::pt_pair),
        Vistrel::out_port<pt_pair>("pt_target_speed_ratio_out", datatype_id::pt_pair),
    };

    PanTiltMoveReader(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

  private:
    Vistrel::InPort<frame_timestamp>* frame_time_in_;
    Vistrel::OutPort<bool>* pt_move_out_;
    Vistrel::OutPort<pt_pair>* pt_target_speed_out_;
    Vistrel::OutPort<pt_pair>* pt_target_speed_ratio_out_;
    // Dropped once the scales are known, so the cache is not read again.
    std::unique_ptr<DatacacheReader<datacache_api_position_type>> position_reader_;
    std::unique_ptr<DatacacheReader<datacache_api_moving_type>> move_reader_;
    std::unique_ptr<DatacacheReader<datacache_api_optics_type>> optics_reader_;
    bool was_moving_ = false;
    std::uint32_t pan_scale_ = 0;
    std::uint32_t tilt_scale_ = 0;
};

class PanTiltPositionReader : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<frame_timestamp>("timestamp_in", datatype_id::frame_timestamp),
        Vistrel::out_port<pt_pair>("pt_position_out", datatype_id::pt_pair),
    };

    PanTiltPositionReader(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

  private:
    Vistrel::InPort<frame_timestamp>* timestamp_in_;
    Vistrel::OutPort<pt_pair>* pt_position_out_;
    DatacacheReader<datacache_api_pos_compensated_type> reader_;
    datacache::timeval last_published_{0, 0};
};
