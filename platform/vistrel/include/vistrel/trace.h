#pragma once

// A tracer that keeps totals per block, and optionally writes a trace file in the Trace
// Event Format (a JSON object with a "traceEvents" array; Perfetto and chrome://tracing
// open it as it is): one complete event ("ph": "X") per block run, named after the block,
// with what triggered it in its args, one per bus dispatch and one per timer, times in
// microseconds from the tracer's creation.
//
// Events are kept in a buffer of fixed size, written to the file whenever it is full and
// at finish(), so memory stays flat on a long run. Set it on the loop before the run and
// take it off (or destroy the loop) before destroying it. One thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/runtime.h"

namespace Vistrel::runtime {

class RunTrace final : public Tracer {
  public:
    // Empty path: totals only. Throws std::runtime_error when the file cannot be made.
    explicit RunTrace(const std::filesystem::path& trace_file = {});
    ~RunTrace() override;
    RunTrace(const RunTrace&) = delete;
    RunTrace& operator=(const RunTrace&) = delete;

    void block_run(std::uint32_t id, const std::string& path, unsigned causes,
                   Clock::time_point begin, Clock::time_point end, bool failed) override;
    void bus_dispatch(Clock::time_point begin, Clock::time_point end, unsigned messages) override;
    void timer(Clock::time_point begin, Clock::time_point end) override;

    // Writes what is buffered and ends the JSON document. Throws std::runtime_error when
    // the file could not be written. Later events are counted but not written.
    void finish();

    struct BlockTotals {
        std::string path;
        std::uint64_t runs = 0;
        std::uint64_t failures = 0;
        Clock::duration total{};
    };
    // Blocks in the order they first ran.
    std::vector<BlockTotals> block_totals() const;
    std::uint64_t bus_dispatches() const { return bus_count_; }
    Clock::duration bus_total() const { return bus_total_; }
    std::uint64_t timers() const { return timer_count_; }
    Clock::duration timer_total() const { return timer_total_; }
    // Events written to the file so far (block runs, bus dispatches, timers).
    std::uint64_t events_written() const { return written_; }

    // The trigger text of Dispatcher cause bits ("input", "fd port+event port", ...).
    static std::string trigger_text(unsigned causes);

  private:
    enum class Kind : std::uint8_t { block, bus, timer };
    struct Event {
        Kind kind;
        bool failed;
        std::uint32_t id;      // block: its id; bus: messages processed
        std::uint32_t causes;  // block only
        std::int64_t begin_ns;
        std::int64_t duration_ns;
    };
    static constexpr std::size_t kBuffered = 4096;

    void add(const Event& event);
    void flush();

    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> file_;
    std::string file_name_;
    Clock::time_point origin_;
    std::vector<Event> buffer_;
    bool first_event_ = true;
    bool finished_ = false;
    bool failed_write_ = false;
    std::uint64_t written_ = 0;
    // By block id: totals and the block's name as a JSON string.
    std::vector<BlockTotals> blocks_;
    std::vector<std::string> json_names_;
    std::vector<std::uint32_t> first_run_order_;
    std::uint64_t bus_count_ = 0;
    Clock::duration bus_total_{};
    std::uint64_t timer_count_ = 0;
    Clock::duration timer_total_{};
};

}  // namespace Vistrel::runtime
