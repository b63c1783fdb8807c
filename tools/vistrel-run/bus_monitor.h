#pragma once

// What a block does on D-Bus, seen from outside: a monitor connection gets a copy of every
// message on the bus, and the messages one connection sent say which services it uses.

#include <cstdint>
#include <string>
#include <vector>

#include "describe.h"
#include "vistrel/bus.h"

namespace Vistrel::runner {

// A name nobody owns: asking for it marks a point in the monitored stream.
inline constexpr const char* kBarrier = "vistrel.describe.barrier";

// One message the block's connection sent, as the bus monitor saw it.
struct Sent {
    std::uint8_t type = 0;
    std::string destination, path, interface, member;
    std::vector<std::string> strings;  // its leading string arguments
};

// A monitor connection (BecomeMonitor): gets a copy of every message on the bus.
class BusMonitor {
  public:
    explicit BusMonitor(const std::string& address);

    // Reads until the barrier call from `sender` has come by (bounded), keeping what that
    // sender sent.
    std::vector<Sent> until_barrier(const std::string& sender);

  private:
    BusPtr bus_;
};

// The services the messages call, look up or take signals from, and the signals they emit.
std::vector<ServiceUse> services_of(const std::vector<Sent>& sent);

}  // namespace Vistrel::runner
