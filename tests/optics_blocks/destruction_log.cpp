// Defined in the executable, close and sd_bus_slot_unref come before the libraries' for the
// plug-in code linked into the test; each forwards to the next definition.

#include "destruction_log.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_recording{false};
std::mutex g_mutex;
std::vector<std::string> g_events;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool recording() {
    return g_recording.load(std::memory_order_acquire);
}

void note(std::string event) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(std::move(event));
}

}  // namespace

extern "C" int close(int fd) {
    static const auto next_close = next<int (*)(int)>("close");
    if (recording()) {
        note("close " + std::to_string(fd));
    }
    return next_close(fd);
}

extern "C" sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot) {
    static const auto next_unref = next<sd_bus_slot* (*)(sd_bus_slot*)>("sd_bus_slot_unref");
    if (slot != nullptr && recording()) {
        note("slot");
    }
    return next_unref(slot);
}

namespace destruction_log {

Recording::Recording() {
    std::lock_guard lock(g_mutex);
    g_events.clear();
    g_recording.store(true, std::memory_order_release);
}

Recording::~Recording() {
    g_recording.store(false, std::memory_order_release);
}

std::vector<std::string> Recording::events() const {
    std::lock_guard lock(g_mutex);
    return g_events;
}

}  // namespace destruction_log
