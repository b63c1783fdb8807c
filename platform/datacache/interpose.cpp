// The libc entry points the stand-in takes over. Whatever is not a /dev/datacache<N> path or
// a stand-in descriptor goes to the next definition (libc), resolved once.

#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "standin_internal.h"

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Function-local statics: resolved on first use, safe against concurrent first calls.
open_fn next_open() {
    static const open_fn f = next_definition<open_fn>("open");
    return f;
}
open_fn next_open64() {
    static const open_fn f = next_definition<open_fn>("open64");
    return f;
}
openat_fn next_openat() {
    static const openat_fn f = next_definition<openat_fn>("openat");
    return f;
}
openat_fn next_openat64() {
    static const openat_fn f = next_definition<openat_fn>("openat64");
    return f;
}
ioctl_fn next_ioctl() {
    static const ioctl_fn f = next_definition<ioctl_fn>("ioctl");
    return f;
}
close_fn next_close() {
    static const close_fn f = next_definition<close_fn>("close");
    return f;
}

bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int missing() {
    errno = ENOSYS;
    return -1;
}

int do_open(open_fn next, const char* path, int flags, mode_t mode) {
    int result = -1;
    if (datacache_standin::detail::try_open(path, flags, result)) {
        return result;
    }
    return next != nullptr ? next(path, flags, mode) : missing();
}

int do_openat(openat_fn next, int dirfd, const char* path, int flags, mode_t mode) {
    // Only absolute paths can name the device; relative ones depend on dirfd.
    int result = -1;
    if (path != nullptr && path[0] == '/' &&
        datacache_standin::detail::try_open(path, flags, result)) {
        return result;
    }
    return next != nullptr ? next(dirfd, path, flags, mode) : missing();
}

}  // namespace

namespace datacache_standin::detail {
int system_close(int fd) {
    const close_fn next = next_close();
    return next != nullptr ? next(fd) : missing();
}
}  // namespace datacache_standin::detail

#define STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" {

STANDIN_EXPORT int __open_2(const char* path, int flags);
STANDIN_EXPORT int __open64_2(const char* path, int flags);
STANDIN_EXPORT int __openat_2(int dirfd, const char* path, int flags);
STANDIN_EXPORT int __openat64_2(int dirfd, const char* path, int flags);

STANDIN_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_open(next_open(), path, flags, mode);
}

STANDIN_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_open(next_open64(), path, flags, mode);
}

STANDIN_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_openat(next_openat(), dirfd, path, flags, mode);
}

STANDIN_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_openat(next_openat64(), dirfd, path, flags, mode);
}

// The fortified forms, called by code built with _FORTIFY_SOURCE; never with O_CREAT.
STANDIN_EXPORT int __open_2(const char* path, int flags) {
    return do_open(next_open(), path, flags, 0);
}
STANDIN_EXPORT int __open64_2(const char* path, int flags) {
    return do_open(next_open64(), path, flags, 0);
}
STANDIN_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return do_openat(next_openat(), dirfd, path, flags, 0);
}
STANDIN_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return do_openat(next_openat64(), dirfd, path, flags, 0);
}

STANDIN_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    int result = -1;
    if (datacache_standin::detail::try_ioctl(fd, request, argument, result)) {
        return result;
    }
    const ioctl_fn next = next_ioctl();
    return next != nullptr ? next(fd, request, argument) : missing();
}

STANDIN_EXPORT int close(int fd) {
    int result = -1;
    if (datacache_standin::detail::try_close(fd, result)) {
        return result;
    }
    return datacache_standin::detail::system_close(fd);
}

}  // extern "C"
