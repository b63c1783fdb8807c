#pragma once

// ExposureWriter: stores each frame's sensor exposure in the datacache cache "sensor_data",
// stamped with the frame's time, for other processes to read. The gain goes in as thousandths
// of a decibel, the exposure time as microseconds.
//
// Ports: ExposureWriter::ports; a record is written only in a run where both inputs are new.
// Configuration: "channel" (int, default 0), the datacache device. The block is not built when
// the cache cannot be created.

#include <cstdint>
#include <string>

#include "datacache/datacache_reader.h"
#include "datacache/datacache_writer.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// One record of "sensor_data".
struct datacache_api_sensor_data_type {
    std::int32_t gain_millidb;  // 20000 * log10(linear gain)
    std::int32_t reserved1;     // always -1
    std::int32_t reserved2;     // always -1
    std::int32_t exposure_us;
};

class ExposureWriter : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<sensor_exposure>("exposure_in", datatype_id::sensor_exposure),
        Vistrel::in_port<frame_timestamp>("timestamp_in", datatype_id::frame_timestamp),
    };

    ExposureWriter(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

    // Toward zero; NaN gives 0 and values beyond the range give the nearest limit.
    static std::int32_t saturate_to_int32(double value);

  private:
    static std::int32_t gain_millidb(float gain);
    static datacache_api_sensor_data_type record_of(float exposure_time, std::int32_t gain_millidb);

    Vistrel::InPort<sensor_exposure>* exposure_in_;
    Vistrel::InPort<frame_timestamp>* timestamp_in_;
    DatacacheWriter<datacache_api_sensor_data_type> writer_;
    // The last gain seen (its bits: a NaN matches itself) and what it came to.
    std::uint32_t last_gain_ = 0;
    std::int32_t last_gain_millidb_ = gain_millidb(0.0f);
};
