#pragma once

// MotionStatOut: publishes the motion statistics that another process appends to the
// sequential cache "motion_stat" (channel 0), all records that arrived since the last run at
// once, each with its own time.
//
// Ports: MotionStatOut::ports; the fd port is the cache's device, readable when new records are
// there. No configuration keys. Without the cache the block is built inert: no reader, no fd
// port, and it never publishes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datacache/datacache_reader.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// One record of "motion_stat": three values the block passes on without reading them.
struct motion_stat_datacache_type {
    std::int16_t values[3];
};

class MotionStatOut : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::out_port<motion_stat>("motion_stat_out", datatype_id::motion_stat),
        Vistrel::fd_port("datacache_fdport"),
    };

    // The driver is asked for at most this many records per run.
    static constexpr std::uint32_t max_records_per_run = 256;

    MotionStatOut(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

  private:
    Vistrel::OutPort<motion_stat>* motion_stat_out_;
    Vistrel::FdPort* fdport_ = nullptr;
    std::unique_ptr<DatacacheReader<motion_stat_datacache_type>> reader_;
    // The published record points into this, so it stays untouched between runs.
    std::vector<motion_stat_element> elements_;
};
