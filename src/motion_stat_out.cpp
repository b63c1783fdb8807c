/*
 * The constructor tries to open the cache and tie its descriptor to an fd port, and whether
 * reader_ is set afterwards decides if process() does anything. A run drains one chunk of records
 * into elements_ and publishes a count with a pointer to that vector.
 */
#include "motion_stat_out.h"

static_assert(sizeof(motion_stat_datacache_type) == 6);
static_assert(sizeof(timestamped_data<motion_stat_datacache_type>) == 24);

MotionStatOut::MotionStatOut(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports) {
    bind_port(motion_stat_out_, "motion_stat_out");
    try {
        // The reader comes first because the fd port is made from its descriptor. Only a
        // DatacacheError leads to the inert state; any other exception ends the construction.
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
    // The records are converted straight from the reader's buffers.
    const std::size_t count =
        reader_->read_chunk_in_place(DATACACHE_MODE_SEQUENTIAL, 0, max_records_per_run);
    // Every member of each element is written below: no clearing first.
    elements_.resize(count);
    // The index ties a record to its time: chunk_record(i) and chunk_time(i) describe the same
    // entry.
    for (std::size_t i = 0; i < count; ++i) {
        const motion_stat_datacache_type values = reader_->chunk_record(i);
        const datacache::timeval& time = reader_->chunk_time(i);
        motion_stat_element& element = elements_[i];
        element.seconds = time.seconds;
        element.microseconds = static_cast<std::int32_t>(time.microseconds);
        element.values[0] = values.values[0];
        element.values[1] = values.values[1];
        element.values[2] = values.values[2];
    }
    motion_stat record{};
    record.count = static_cast<std::uint32_t>(elements_.size());
    record.elements = elements_.data();
    // This is also reached with an empty chunk, which publishes a count of 0. The record holds
    // only a pointer, and the resize in the next run may move or overwrite the elements behind it.
    motion_stat_out_->set(record);
    return true;
}
