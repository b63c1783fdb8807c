#pragma once

// The monotonic clock of this test binary, pinned for a while: the block's receive times come
// from it, so a test can put one exactly at a frame's time.

#include <time.h>

namespace pinned_clock {

// CLOCK_MONOTONIC reads `at` until the guard is destroyed; other clocks are untouched.
class Pin {
  public:
    explicit Pin(const timespec& at);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
};

}  // namespace pinned_clock
