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

#include <cstddef>

#include "standin_internal.h"

namespace {

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using ioctl_fn = int (*)(int, unsigned long, ...);
using close_fn = int (*)(int);

// A symbol's name as a template argument, so that each name gets its own static.
template <std::size_t N>
struct SymbolName {
    // N counts the terminating NUL, so the copied text is a complete C string for dlsym: "close"
    // gives N = 6.
    char text[N];
    constexpr SymbolName(const char (&name)[N]) {  // implicit: next_definition<F, "name">
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
};

// The next definition of `name` (libc's), resolved on first use: a function-local static,
// safe against concurrent first calls.
template <typename F, SymbolName name>
F next_definition() {
    // RTLD_NEXT starts the search after the object holding this code, so the lookup cannot come
    // back to the overrides below and recurse. The result is null when no later object defines the
    // name, which is why callers test it before calling.
    static const F f = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name.text));
    return f;
}

// O_TMPFILE is made of several bits, one of them O_DIRECTORY on Linux, so the whole mask is
// compared. Testing for a non-zero result would make a plain O_DIRECTORY open read a mode the
// caller never passed.
bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Stands in for a call whose next definition was not found: it fails with ENOSYS instead of
// jumping through a null pointer.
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
    // The null test must come before path[0] is read. For an absolute path the kernel ignores
    // dirfd, so try_open needs no directory.
    if (path != nullptr && path[0] == '/' &&
        datacache_standin::detail::try_open(path, flags, result)) {
        return result;
    }
    return next != nullptr ? next(dirfd, path, flags, mode) : missing();
}

}  // namespace

namespace datacache_standin::detail {
// Goes straight to the next close instead of the override below. try_open and try_close call this
// with the state mutex held, and for a descriptor at or above tracked_fds the override would try
// to take that mutex again.
int system_close(int fd) {
    const close_fn next = next_definition<close_fn, "close">();
    return next != nullptr ? next(fd) : missing();
}
}  // namespace datacache_standin::detail

// Keeps these symbols visible to the dynamic linker even in a build with hidden visibility; hidden
// ones would not replace libc's for other objects.
#define STANDIN_EXPORT __attribute__((visibility("default")))

extern "C" {

STANDIN_EXPORT int __open_2(const char* path, int flags);
STANDIN_EXPORT int __open64_2(const char* path, int flags);
STANDIN_EXPORT int __openat_2(int dirfd, const char* path, int flags);
STANDIN_EXPORT int __openat64_2(int dirfd, const char* path, int flags);

STANDIN_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // Reading a variadic argument that was not passed is undefined behaviour, so mode is fetched
    // just when the flags call for one and stays 0 otherwise.
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_open(next_definition<open_fn, "open">(), path, flags, mode);
}

STANDIN_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_open(next_definition<open_fn, "open64">(), path, flags, mode);
}

STANDIN_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_openat(next_definition<openat_fn, "openat">(), dirfd, path, flags, mode);
}

STANDIN_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return do_openat(next_definition<openat_fn, "openat64">(), dirfd, path, flags, mode);
}

// The fortified forms, called by code built with _FORTIFY_SOURCE; never with O_CREAT.
STANDIN_EXPORT int __open_2(const char* path, int flags) {
    return do_open(next_definition<open_fn, "open">(), path, flags, 0);
}
STANDIN_EXPORT int __open64_2(const char* path, int flags) {
    return do_open(next_definition<open_fn, "open64">(), path, flags, 0);
}
STANDIN_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return do_openat(next_definition<openat_fn, "openat">(), dirfd, path, flags, 0);
}
STANDIN_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return do_openat(next_definition<openat_fn, "openat64">(), dirfd, path, flags, 0);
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
    const ioctl_fn next = next_definition<ioctl_fn, "ioctl">();
    return next != nullptr ? next(fd, request, argument) : missing();
}

STANDIN_EXPORT int close(int fd) {
    int result = -1;
    // try_close has already closed the number when it returns true. Closing it again here could
    // hit a descriptor another thread has just been given.
    if (datacache_standin::detail::try_close(fd, result)) {
        return result;
    }
    return datacache_standin::detail::system_close(fd);
}

}  // extern "C"
