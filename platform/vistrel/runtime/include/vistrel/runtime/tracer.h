#pragma once

// What a loop and its dispatcher tell of the work they do.

#include <chrono>
#include <cstddef>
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

    // How the dispatcher tells of a block run. A run that a tracer taking notes can take as
    // it is (see Notes) is noted and counted here, with no call: a traced run then costs
    // little more than its time stamps. Any other goes to block_run().
    void on_block_run(std::uint32_t id, const std::string& path, unsigned causes,
                      std::uint64_t begin, std::uint64_t end, bool failed) {
        const std::uint64_t gap = begin - notes_.last;
        const std::uint64_t length = end - begin;
        if (notes_.next != notes_.end && (gap | length) < Notes::kShortMax &&
            id < notes_.block_count) [[likely]] {
            Notes::Block& block = notes_.blocks[id];
            if (block.named) [[likely]] {
                ++block.runs;
                block.failures += failed ? 1 : 0;
                block.ticks += length;
                *notes_.next++ =
                    Notes::pack(Notes::kBlock, failed, id, causes) | gap << 32 | length << 48;
                notes_.last = end;
                return;
            }
        }
        block_run(id, path, causes, begin, end, failed);
    }

  protected:
    // Where a tracer that keeps its events as 8-byte notes lets on_block_run() write them:
    // `pack()` in the low half, and the gap since the event before ended and its length, in
    // stamp ticks, 16 bits each; and the totals of each block it has the path of (`named`).
    // Only runs short and close to the one before, with room left; the tracer keeps the
    // rest up to date itself. One that leaves `next` and `end` equal gets every run through
    // block_run().
    struct Notes {
        static constexpr std::uint64_t kShortMax = 0xffff;  // both halves at it: a long note
        static constexpr unsigned kBlock = 0;               // kinds; 3 pads
        // Kind (2 bits), failed (1), causes (4), id (25).
        static constexpr std::uint32_t pack(unsigned kind, bool failed, std::uint32_t id,
                                            unsigned causes) {
            return kind | (failed ? 4u : 0u) | ((causes & 15u) << 3) | ((id & 0x1ffffffu) << 7);
        }
        struct Block {
            std::uint64_t runs = 0;
            std::uint64_t failures = 0;
            std::uint64_t ticks = 0;
            bool named = false;
        };
        std::uint64_t* next = nullptr;
        std::uint64_t* end = nullptr;
        std::uint64_t last = 0;   // where the event noted last ended
        Block* blocks = nullptr;  // by id
        std::size_t block_count = 0;
    };
    Notes notes_;
};

}  // namespace Vistrel::runtime
