#pragma once

// What this test binary closes and lets go of, in order, while a recording is on: the
// descriptors passed to close() and the sd-bus slots released, so a test can see in which
// order an object tears down what it holds.

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace destruction_log {

// "close <fd>" or "slot" for each event, from construction to destruction of the recording.
class Recording {
  public:
    Recording();
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::vector<std::string> events() const;
};

}  // namespace destruction_log
