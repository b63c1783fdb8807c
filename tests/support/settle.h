#pragma once

// What a test that shows "nothing happens" waits for instead of a time.

#include <chrono>

#include "vistrel/runtime/loop.h"

namespace vistrel_test {

// Runs rounds of `loop` that wait for nothing, until what was ready when called (descriptors,
// the bus, due timers, fired event ports) has been dispatched, the blocks it triggered have
// run, and so have the blocks their runs triggered. A block that would run again by itself
// (a busy loop) runs again here too, so a count taken after this shows it. Work another
// thread or process has not delivered yet is not covered: wait for a round trip first.
inline void settle(Vistrel::runtime::Loop& loop) {
    for (int round = 0; round < 3; ++round) {
        loop.iterate(std::chrono::milliseconds(0));
    }
}

}  // namespace vistrel_test
