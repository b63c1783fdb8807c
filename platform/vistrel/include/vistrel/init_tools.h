#pragma once

namespace Vistrel {

class Bus;
class DebugSink;

// What the host lends to block constructors. The first member is the bus object; it is
// null when the host runs without a bus.
struct InitTools {
    Bus* bus = nullptr;
    DebugSink* debug = nullptr;
};

const InitTools& get_tools();

}  // namespace Vistrel
