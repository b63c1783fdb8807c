#include "motion_stat_out.h"

static_assert(sizeof(motion_stat_datacache_type) == 6);
static_assert(sizeof(timestamped_data<motion_stat_datacache_type>) == 24);

MotionStatOut::MotionStatOut(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config) {
    motion_stat_out_ = add_outport(std::make_unique<Vistrel::OutPort<motion_stat>>(
        "motion_stat_out", Vistrel::Datatype(datatype_id::motion_stat)));
    try {
        reader_ = std::make_unique<DatacacheReader<motion_stat_datacache_type>>("motion_stat", true,
                                                                                0, false);
        fdport_ = make_fdport("datacache_fdport", reader_->fd(), Vistrel::EVENT_READABLE);
    } catch (const DatacacheError&) {
        // No motion statistics on this camera: the block stays inert.
        reader_.reset();
        fdport_ = nullptr;
    }
}

bool MotionStatOut::process() {
    if (!reader_) {
        return true;
    }
    reader_->read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, max_records_per_run, chunk_);
    elements_.clear();
    elements_.resize(chunk_.size());
    // Filled in place: building each element on the stack and copying it stalls on
    // store forwarding, which doubled the cost of a 256-record run.
    for (std::size_t i = 0; i < chunk_.size(); ++i) {
        const auto& entry = chunk_[i];
        motion_stat_element& element = elements_[i];
        element.seconds = entry.time.seconds;
        element.microseconds = static_cast<std::int32_t>(entry.time.microseconds);
        element.values[0] = entry.data.values[0];
        element.values[1] = entry.data.values[1];
        element.values[2] = entry.data.values[2];
    }
    motion_stat record{};
    record.count = static_cast<std::uint32_t>(elements_.size());
    record.elements = elements_.data();
    motion_stat_out_->set(record);
    return true;
}
