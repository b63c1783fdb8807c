#pragma once

// Between the libc overrides (interpose.cpp) and the driver model (standin.cpp).

namespace datacache_standin::detail {

// Each returns false when the call is not the stand-in's (then libc serves it); otherwise
// result is what the call returns, with errno set when it is negative.
bool try_open(const char* path, int flags, int& result);
bool try_ioctl(int fd, unsigned long request, void* argument, int& result);
bool try_close(int fd, int& result);

// libc's close, for descriptors the stand-in hands back.
int system_close(int fd);

}  // namespace datacache_standin::detail
