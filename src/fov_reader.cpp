/*
 * Each run looks up the cache record that belongs to the incoming frame's time and passes its two
 * angles on, with last_published_ carried between runs to suppress repeats.
 */
#include "fov_reader.h"

static_assert(sizeof(datacache_api_optics_type) == 20);
static_assert(sizeof(timestamped_data<datacache_api_optics_type>) == 40);

FovReader::FovReader(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      reader_("optics", false, config.getInt("channel", 0), true) {
    bind_port(timestamp_in_, "timestamp_in");
    bind_port(fov_out_, "fov_out");
}

bool FovReader::process() {
    const frame_timestamp* frame = timestamp_in_->get();
    if (frame == nullptr) {
        return true;
    }
    if (!frame->valid()) {
        throw DatacacheError("Must set a valid timestamp");
    }
    const auto record = reader_.read(DATACACHE_MODE_AT_TIME, frame->seconds, frame->microseconds);
    // Repeats are recognised by the record's own time, not by the frame's or by the angles. Since
    // last_published_ starts at {0, 0}, a record stamped zero counts as already sent until another
    // one has been published.
    if (record.time == last_published_) {
        return true;
    }
    fov_out_->set(fov_type{record.data.horizontal_fov, record.data.vertical_fov});
    last_published_ = record.time;
    return true;
}
