/*
 * Turns cached pan/tilt records into port values, once per run of each block's process(). The move
 * reader works in stages: the moving flag comes first, the speed also needs the full-turn scales,
 * and the ratio needs that speed and the field of view. A stage whose input is missing ends the
 * run, leaving the earlier outputs set. What was seen on the previous frame (was_moving_,
 * last_published_) decides whether anything is published at all.
 */
#include "pan_tilt_readers.h"

// These structs mirror the raw cache records, so bytes that are not read still have to be kept as
// `other`: 8 + 4 + 4 is 16, and 3 * 4 + 8 is 20.
static_assert(sizeof(datacache_api_position_type) == 16);
static_assert(sizeof(datacache_api_moving_type) == 20);
static_assert(sizeof(datacache_api_pos_compensated_type) == 16);

namespace {

// A reader of a cache on channel 0, or null when the cache cannot be registered.
template <typename T>
std::unique_ptr<DatacacheReader<T>> try_reader(const char* name) {
    // Only a DatacacheError becomes null; any other exception still leaves the block's
    // constructor.
    try {
        return std::make_unique<DatacacheReader<T>>(name, false, 0, false);
    } catch (const DatacacheError&) {
        return nullptr;
    }
}

}  // namespace

PanTiltMoveReader::PanTiltMoveReader(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports) {
    bind_port(frame_time_in_, "frame_time_in");
    bind_port(pt_move_out_, "pt_move_out");
    bind_port(pt_target_speed_out_, "pt_target_speed_out");
    bind_port(pt_target_speed_ratio_out_, "pt_target_speed_ratio_out");
    position_reader_ = try_reader<datacache_api_position_type>("position");
    move_reader_ = try_reader<datacache_api_moving_type>("move");
    optics_reader_ = try_reader<datacache_api_optics_type>("optics");
}

bool PanTiltMoveReader::process() {
    if (!frame_time_in_->is_triggered()) {
        return true;
    }
    const frame_timestamp* frame = frame_time_in_->get();
    if (frame == nullptr) {
        return true;
    }
    std::int64_t seconds = frame->seconds;
    std::int64_t microseconds = frame->microseconds;
    std::uint32_t mode = DATACACHE_MODE_AT_TIME;
    if (!frame->valid()) {
        mode = DATACACHE_MODE_NEWEST;
        seconds = 0;
        microseconds = 0;
    }

    // Tried again on each frame until both scales are non-zero, since they are divisors below.
    if (position_reader_) {
        const auto position = position_reader_->read(DATACACHE_MODE_NEWEST, 0, 0);
        if (position.data.pan_scale != 0 && position.data.tilt_scale != 0) {
            pan_scale_ = position.data.pan_scale;
            tilt_scale_ = position.data.tilt_scale;
            position_reader_.reset();
        }
    }

    if (!move_reader_) {
        return true;
    }
    const auto move = move_reader_->read(mode, seconds, microseconds);
    const bool moving = move.data.moving != 0;
    // For the frames still, moving, moving, still, still, the second to the fourth publish and the
    // fifth returns here.
    if (!moving && !was_moving_) {
        was_moving_ = false;
        return true;
    }
    pt_move_out_->set(moving);

    if (pan_scale_ == 0 || tilt_scale_ == 0) {
        // Each return after the flag has been set records the state; otherwise the frame that
        // reports the stop would be missed.
        was_moving_ = moving;
        return true;
    }
    // Stays zero on the frame after a stop, so the last speed published is 0 and not the old
    // target.
    pt_pair speed{0.0f, 0.0f};
    if (moving) {
        // Both sides are cast first: dividing an int32 by a uint32 would turn a negative speed
        // into a huge positive one. With a scale of 36000, a speed of -1000 gives -10 degrees.
        speed.pan = static_cast<float>(move.data.target_pan_speed) /
                    static_cast<float>(pan_scale_) * 360.0f;
        speed.tilt = static_cast<float>(move.data.target_tilt_speed) /
                     static_cast<float>(tilt_scale_) * 360.0f;
    }
    pt_target_speed_out_->set(speed);

    if (!optics_reader_) {
        was_moving_ = moving;
        return true;
    }
    const auto optics = optics_reader_->read(mode, seconds, microseconds);
    // A pan speed of 10 with a horizontal field of view of 50 gives 0.2, the share of the view
    // covered per unit of time.
    pt_target_speed_ratio_out_->set(
        pt_pair{speed.pan / optics.data.horizontal_fov, speed.tilt / optics.data.vertical_fov});
    was_moving_ = moving;
    return true;
}

PanTiltPositionReader::PanTiltPositionReader(std::string name,
                                             const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      reader_("pos_compensated", false, config.getInt("channel", 0), true) {
    bind_port(timestamp_in_, "timestamp_in");
    bind_port(pt_position_out_, "pt_position_out");
}

bool PanTiltPositionReader::process() {
    const frame_timestamp* frame = timestamp_in_->get();
    if (frame == nullptr) {
        return true;
    }
    const std::int64_t seconds = frame->seconds;
    const std::int64_t microseconds = frame->microseconds;
    const auto record = (microseconds < 1 && seconds < 1)
                            ? reader_.read(DATACACHE_MODE_NEWEST, 0, 0)
                            : reader_.read(DATACACHE_MODE_AT_TIME, seconds, microseconds);
    // Frames closer together than the records get the same record again, which is published once.
    // A record at time {0, 0} equals the starting value and is not published.
    if (record.time == last_published_) {
        return true;
    }
    pt_position_out_->set(pt_pair{record.data.pan, record.data.tilt});
    last_published_ = record.time;
    return true;
}
