// The status calls taken over for the correction-data folder (see control.h). Other paths
// go to the next definition (libc, or a sanitizer's interceptor before it), resolved once.

#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "firmware_standin/control.h"

namespace {

using stat_fn = int (*)(const char*, struct stat*);
using stat64_fn = int (*)(const char*, struct stat64*);

std::mutex mutex;
std::string root;                         // guarded by mutex
std::map<std::string, unsigned> entries;  // guarded by mutex
std::atomic<int> failure{0};
std::atomic<unsigned long> call_count{0};

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool under_prefix(const char* path) {
    static const std::size_t length = std::strlen(firmware_standin::kPrefix);
    return path != nullptr && std::strncmp(path, firmware_standin::kPrefix, length) == 0;
}

// The path to ask libc for instead, or "" when the answer is set already: a failure in
// errno, or the mode of an in-memory entry in `mode`.
std::string redirected(const char* path, unsigned& mode) {
    call_count.fetch_add(1);
    if (const int error = failure.load(); error != 0) {
        errno = error;
        return {};
    }
    std::lock_guard lock(mutex);
    const auto entry = entries.find(path + std::strlen(firmware_standin::kPrefix));
    if (entry != entries.end()) {
        mode = entry->second;
        return {};
    }
    if (root.empty()) {
        errno = ENOENT;
        return {};
    }
    return root + "/" + (path + std::strlen(firmware_standin::kPrefix));
}

template <typename F, typename S>
int do_stat(F next, const char* path, S* buffer) {
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (!under_prefix(path)) {
        return next(path, buffer);
    }
    unsigned mode = 0;
    const std::string target = redirected(path, mode);
    if (mode != 0) {
        std::memset(buffer, 0, sizeof *buffer);
        buffer->st_mode = static_cast<mode_t>(mode | 0644);
        buffer->st_nlink = 1;
        return 0;
    }
    return target.empty() ? -1 : next(target.c_str(), buffer);
}

}  // namespace

namespace firmware_standin {

void set_root(const std::string& folder) {
    std::lock_guard lock(mutex);
    root = folder;
}

void add_entry(const std::string& name, unsigned mode) {
    std::lock_guard lock(mutex);
    entries[name] = mode;
}

void remove_entry(const std::string& name) {
    std::lock_guard lock(mutex);
    entries.erase(name);
}

void fail_with(int error) {
    failure.store(error);
}

void reset() {
    set_root("");
    {
        std::lock_guard lock(mutex);
        entries.clear();
    }
    fail_with(0);
    call_count.store(0);
}

unsigned long calls() {
    return call_count.load();
}

}  // namespace firmware_standin

#define STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" {

STANDIN_EXPORT int stat(const char* path, struct stat* buffer) noexcept {
    static const stat_fn next = next_definition<stat_fn>("stat");
    return do_stat(next, path, buffer);
}

STANDIN_EXPORT int stat64(const char* path, struct stat64* buffer) noexcept {
    static const stat64_fn next = next_definition<stat64_fn>("stat64");
    return do_stat(next, path, buffer);
}

}  // extern "C"
