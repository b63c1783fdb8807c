#pragma once

// FovReader: publishes the camera's field of view at each frame's time, read from the
// datacache cache "optics". A frame without a time is an error here, unlike in the pan/tilt
// readers; the same record is published only once.
//
// Ports: FovReader::ports. Configuration: "channel" (int, default 0), the datacache device. The
// cache is registered without a size check; the block is not built when it cannot be
// registered.

#include <cstdint>
#include <string>

#include "datacache/datacache_reader.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// One record of "optics". Only the field of view is read; the rest is the writer's.
struct datacache_api_optics_type {
    float horizontal_fov;  // degrees
    float vertical_fov;    // degrees
    std::uint8_t other[12];
};

class FovReader : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<frame_timestamp>("timestamp_in", datatype_id::frame_timestamp),
        Vistrel::out_port<fov_type>("fov_out", datatype_id::fov_type),
    };

    FovReader(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

  private:
    Vistrel::InPort<frame_timestamp>* timestamp_in_;
    Vistrel::OutPort<fov_type>* fov_out_;
    DatacacheReader<datacache_api_optics_type> reader_;
    datacache::timeval last_published_{0, 0};
};
