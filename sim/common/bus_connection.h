#pragma once

// Connections of the simulators' own to a bus given by its address.

#include <cstdint>
#include <string>

#include "vistrel/bus.h"

namespace sim {

// Default bound on a simulator's own method calls (sd-bus's own would be 25 s).
inline constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// A started client connection to `address` ("unix:path=..."), whose method calls give up
// after `call_timeout_usec`. Throws std::runtime_error naming the address when it cannot
// connect.
Vistrel::BusPtr connect_bus(const std::string& address,
                            std::uint64_t call_timeout_usec = kCallTimeoutUsec);

}  // namespace sim
