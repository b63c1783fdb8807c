/*
 * Writes one record of gain and exposure time to the "sensor_data" cache for each pass in which
 * both input ports are triggered and hold data. The gain is converted to thousandths of a decibel
 * and the time to whole microseconds, both clamped to 32 bits, and the record is stamped with the
 * frame's time.
 */
#include "exposure_writer.h"

#include <bit>
#include <cmath>
#include <limits>

#include "vistrel/log.h"

// The record goes out as raw bytes and its size becomes the cache's record size, which exact-size
// readers must match.
static_assert(sizeof(datacache_api_sensor_data_type) == 16);

namespace {

constexpr std::uint32_t sensor_data_capacity = 256;

int channel_of(const Vistrel::BlockConfiguration& config) {
    return config.getInt("channel", 0);
}

}  // namespace

// Casting an out-of-range or NaN double to an integer is undefined, so those cases are settled
// first. Other values are cut toward zero: 6020.6 gives 6020.
std::int32_t ExposureWriter::saturate_to_int32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

// A gain of 2 gives 20000 * 0.30103, so 6020. Zero yields minus infinity and thus the smallest
// int32; a negative gain yields NaN and thus 0.
std::int32_t ExposureWriter::gain_millidb(float gain) {
    return saturate_to_int32(20000.0 * std::log10(static_cast<double>(gain)));
}

datacache_api_sensor_data_type ExposureWriter::record_of(float exposure_time,
                                                         std::int32_t gain_millidb) {
    datacache_api_sensor_data_type record{};
    record.gain_millidb = gain_millidb;
    record.reserved1 = -1;
    record.reserved2 = -1;
    // 0.5 becomes 500000; values above about 2147 saturate.
    record.exposure_us = saturate_to_int32(static_cast<double>(exposure_time) * 1000000.0);
    return record;
}

ExposureWriter::ExposureWriter(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      writer_("sensor_data", sensor_data_capacity, channel_of(config)) {
    bind_port(exposure_in_, "exposure_in");
    bind_port(timestamp_in_, "timestamp_in");
}

bool ExposureWriter::process() {
    if (!timestamp_in_->is_triggered()) {
        return true;
    }
    if (!exposure_in_->is_triggered()) {
        return true;
    }
    const frame_timestamp* time = timestamp_in_->get();
    const sensor_exposure* exposure = exposure_in_->get();
    if (time == nullptr || exposure == nullptr) {
        return true;
    }
    const std::int64_t seconds = time->seconds;
    const std::int64_t microseconds = time->microseconds;
    // A gain mostly holds over many frames: its logarithm is worked out when it changes.
    const auto gain = std::bit_cast<std::uint32_t>(read_scalar(exposure->gains));
    // Comparing bit patterns rather than floats lets a repeated NaN count as unchanged.
    if (gain != last_gain_) {
        last_gain_ = gain;
        last_gain_millidb_ = gain_millidb(std::bit_cast<float>(gain));
    }
    const datacache_api_sensor_data_type record =
        record_of(exposure->exposure_time, last_gain_millidb_);
    if (!writer_.write(record, seconds, microseconds)) {
        Vistrel::ilog(1) << "Failed to write to datacache";
    }
    return true;
}
