// Defined in the executable, this clock_gettime comes before the C library's (and the
// sanitizer's) for the plug-in code linked into the test; unpinned, it forwards to the next.

#include "pinned_clock.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<bool> g_pinned{false};
timespec g_at{};

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime next_clock_gettime() {
    static const auto next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return next;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* ts) {
    if (clock == CLOCK_MONOTONIC && g_pinned.load(std::memory_order_acquire)) {
        *ts = g_at;
        return 0;
    }
    return next_clock_gettime()(clock, ts);
}

namespace pinned_clock {

Pin::Pin(const timespec& at) {
    g_at = at;
    g_pinned.store(true, std::memory_order_release);
}

Pin::~Pin() {
    g_pinned.store(false, std::memory_order_release);
}

}  // namespace pinned_clock
