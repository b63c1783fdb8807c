/*
 * Replaces the global operator new and delete with malloc-backed versions and puts a wrapper in
 * front of ioctl. Each form of new first runs the counting check, which combines two thread-local
 * values, a counting switch and an ioctl depth, and then bumps one process-wide total. The total
 * never goes back to zero, so a caller reads it before and after the measured code and subtracts.
 */
#include "allocation_count.h"

#include <dlfcn.h>
#include <stdarg.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_counting = false;
thread_local int t_in_driver = 0;

void count_allocation() {
    if (t_counting && t_in_driver == 0) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void* allocate(std::size_t size) {
    count_allocation();
    // malloc(0) may return null, which would be taken for exhaustion here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    count_allocation();
    const auto a = static_cast<std::size_t>(alignment);
    // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
    // 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace bench_support {

std::uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

// Remembers the earlier state so that the end of a nested scope leaves the outer one still
// counting.
CountAllocations::CountAllocations() : was_counting_(t_counting) {
    t_counting = true;
}

CountAllocations::~CountAllocations() {
    t_counting = was_counting_;
}

}  // namespace bench_support

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Skips allocate(), since this form reports failure by returning null instead of throwing.
    count_allocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count_allocation();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

// Every ioctl of the program passes here on its way to the driver (the stand-in, or libc).
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    using ioctl_fn = int (*)(int, unsigned long, ...);
    // RTLD_NEXT finds the definition after this one; a plain call to ioctl would recurse.
    static const auto next = reinterpret_cast<ioctl_fn>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    // A depth, not a flag, so a nested ioctl cannot switch counting back on before the outer one
    // returns.
    ++t_in_driver;
    const int result = next(fd, request, argument);
    --t_in_driver;
    return result;
}
