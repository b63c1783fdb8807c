#include "fov_reader.h"

static_assert(sizeof(datacache_api_optics_type) == 20);
static_assert(sizeof(timestamped_data<datacache_api_optics_type>) == 40);

FovReader::FovReader(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config),
      timestamp_in_(add_inport(std::make_unique<Vistrel::InPort<frame_timestamp>>(
          "timestamp_in", Vistrel::Datatype(datatype_id::frame_timestamp), true))),
      fov_out_(add_outport(std::make_unique<Vistrel::OutPort<fov_type>>(
          "fov_out", Vistrel::Datatype(datatype_id::fov_type)))),
      reader_("optics", false, config.getInt("channel", 0), true) {}

bool FovReader::process() {
    const frame_timestamp* frame = timestamp_in_->get();
    if (frame == nullptr) {
        return true;
    }
    if (!frame->valid()) {
        throw DatacacheError("Must set a valid timestamp");
    }
    const auto record = reader_.read(DATACACHE_MODE_AT_TIME, frame->seconds, frame->microseconds);
    if (record.time == last_published_) {
        return true;
    }
    fov_out_->set(fov_type{record.data.horizontal_fov, record.data.vertical_fov});
    last_published_ = record.time;
    return true;
}
