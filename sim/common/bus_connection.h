#pragma once

// Connections of the simulators' own to a bus given by its address.

#include <string>

#include "vistrel/bus.h"

namespace sim {

// A started client connection to `address` ("unix:path=..."). Throws std::runtime_error
// naming the address when it cannot connect.
Vistrel::BusPtr connect_bus(const std::string& address);

}  // namespace sim
