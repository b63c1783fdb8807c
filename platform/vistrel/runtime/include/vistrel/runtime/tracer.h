#pragma once

// What a loop and its dispatcher tell of the work they do.

#include <chrono>
#include <cstdint>
#include <string>

namespace Vistrel::runtime {

// Told of the work the loop does, when one is set on it (Loop::set_tracer; the dispatcher
// reports through its loop's): every block run with what asked for it (Dispatcher cause
// bits), every bus dispatch that processed messages, and every timer that fired. Without
// one the loop and the dispatcher test one pointer and take no time stamp.
class Tracer {
  public:
    // A cheap time stamp: the processor's time-stamp counter where there is one (a few
    // nanoseconds, against some twenty for the clock), else the steady clock in
    // nanoseconds. Tracers turn stamps into times themselves.
    static std::uint64_t stamp() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        return __builtin_ia32_rdtsc();
#else
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
#endif
    }

    virtual ~Tracer() = default;
    // `id` stands for the leaf for the dispatcher's life (never reused); `path` names it.
    virtual void block_run(std::uint32_t id, const std::string& path, unsigned causes,
                           std::uint64_t begin, std::uint64_t end, bool failed) = 0;
    virtual void bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) = 0;
    virtual void timer(std::uint64_t begin, std::uint64_t end) = 0;
};

}  // namespace Vistrel::runtime
