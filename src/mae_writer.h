#pragma once

// MAEWriter: stores the MAE compensation status in the datacache cache "mae_data" each time
// a new value arrives, also when it equals the last one. The block has no time input, so
// every record goes in with time zero.
//
// Ports: MAEWriter::ports. Configuration: "channel" (int, default 0), the datacache device. The
// block is not built when the cache cannot be created.

#include <cstdint>
#include <string>

#include "datacache/datacache_writer.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// One record of "mae_data": 0 or 1.
struct datacache_api_mae_type {
    std::uint8_t status;
};

class MAEWriter : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<bool>("mae_compensation_status_in", datatype_id::boolean),
    };

    MAEWriter(std::string name, const Vistrel::BlockConfiguration& config);

    bool process() override;

  private:
    Vistrel::InPort<bool>* mae_compensation_status_in_;
    DatacacheWriter<datacache_api_mae_type> writer_;
};
