#pragma once

// Heap allocations counted for the allocation checks of the benchmarks. Linking the
// `bench-allocation-count` library replaces the program's operator new and delete (every
// form) and wraps ioctl: an allocation is counted when the thread that makes it counts
// (`CountAllocations` in scope) and is not inside a driver request, since a driver keeps its
// records in kernel memory and the stand-in's own allocations are not the caller's.

#include <cstdint>

namespace bench_support {

// Allocations counted so far, by every counting thread.
std::uint64_t allocations();

// Counts the calling thread's allocations while it lives.
class CountAllocations {
  public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

  private:
    bool was_counting_;
};

}  // namespace bench_support
