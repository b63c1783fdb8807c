#pragma once

// A tracer that keeps totals per block, and optionally writes a trace file: one slice per
// block run, named after the block, with what triggered it in its args, one per bus
// dispatch and one per timer. The file's extension chooses its format:
// - ".perfetto-trace" or ".pftrace": Perfetto's binary trace format (TracePacket protobuf
//   messages with TrackEvent slices on one thread track, names interned, timestamps in
//   nanoseconds as deltas on an incremental clock, a run's begin put before the runs it
//   held), which Perfetto (ui.perfetto.dev) opens; about 35 bytes an event (two packets);
// - anything else: the Trace Event Format (a JSON object with a "traceEvents" array; Perfetto
//   and chrome://tracing open it as it is): one complete event ("ph": "X") per run, times
//   in microseconds from the tracer's creation; about 117 bytes an event.
//
// During the run an event is only noted: 8 bytes with its time stamps (24 for one far from
// the one before, or long), in a buffer of 8 Ki slots (64 KiB, so that noting stays in the
// cache) that, when full, goes to an
// unlinked temporary file in one write. Most block runs are noted and counted by the
// dispatcher itself (Tracer::on_block_run), with no call. The file is made at finish(), so
// the run pays for no formatting and its memory stays flat. With a limit, the temporary file
// is a ring that holds enough of the latest events to fill it, and finish() writes the last
// events that fit in the limit, saying how many earlier ones were dropped (JSON: an instant
// event and "otherData"; binary: an instant event with the count). Set it on the loop before
// the run and take it off (or destroy the loop) before destroying it. One thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/runtime/tracer.h"

namespace Vistrel::runtime {

class RunTrace final : public Tracer {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Format : std::uint8_t { json, perfetto };
    // The format a file name asks for, by its extension.
    static Format format_of(const std::filesystem::path& trace_file);

    // Empty path: totals only. `limit_bytes` bounds the events written (JSON: their text,
    // each with the ",\n" after it; binary: the whole file); 0: no bound. Throws
    // std::runtime_error when the file cannot be made.
    explicit RunTrace(const std::filesystem::path& trace_file = {}, std::uint64_t limit_bytes = 0);
    Format format() const { return format_; }
    ~RunTrace() override;
    RunTrace(const RunTrace&) = delete;
    RunTrace& operator=(const RunTrace&) = delete;

    void block_run(std::uint32_t id, const std::string& path, unsigned causes, std::uint64_t begin,
                   std::uint64_t end, bool failed) override;
    void bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) override;
    void timer(std::uint64_t begin, std::uint64_t end) override;

    // Writes the file. Throws std::runtime_error when the file could not be
    // written. Later events are counted but not written.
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
    Clock::duration bus_total() const { return duration_of(bus_ticks_); }
    std::uint64_t timers() const { return timer_count_; }
    Clock::duration timer_total() const { return duration_of(timer_ticks_); }
    // Events written to the file by finish() (block runs, bus dispatches, timers), and the
    // earlier ones left out for the limit.
    std::uint64_t events_written() const { return written_; }
    std::uint64_t events_dropped() const { return dropped_; }

    // The trigger text of Dispatcher cause bits ("input", "fd port+event port", ...).
    static std::string trigger_text(unsigned causes);

  private:
    enum class Kind : std::uint8_t { block, bus, timer, none };
    // An event as finish() reads it back.
    struct Event {
        std::uint64_t begin;     // stamp
        std::uint32_t duration;  // stamp ticks, saturated
        std::uint32_t packed;    // kind (2 bits), failed (1), causes (4), id (25)
    };
    static std::uint32_t packed(Kind kind, bool failed, std::uint32_t id, unsigned causes);
    // As noted (Tracer::Notes), 8 bytes, so that a traced run moves little memory. One that
    // does not fit (or begins before the one before ended) is long: three slots, `packed`
    // with kLongMark, its begin, its duration. Kind::none pads a chunk.
    static constexpr std::uint64_t kShortMax = Notes::kShortMax;
    static constexpr std::uint64_t kLongMark = 0xffffffffull << 32;
    void note(std::uint32_t packed, std::uint64_t begin, std::uint64_t end);
    void note_long(std::uint32_t packed, std::uint64_t begin, std::uint64_t end);
    template <class Visit>
    bool decode(const std::uint64_t* slots, std::size_t count, std::uint64_t start, Visit& visit);
    std::uint64_t first_kept_chunk() const;
    std::uint64_t kept_events() const;
    static constexpr std::size_t kBuffered = 8 * 1024;  // slots
    // Without a file the notes are only there for on_block_run() to write, and dropped.
    static constexpr std::size_t kUnwritten = 512;

    void start_notes();
    // Slots noted in the buffer.
    std::size_t used() const {
        return notes_.next == nullptr ? 0 : static_cast<std::size_t>(notes_.next - buffer_.data());
    }
    // A block's path, the first time it runs.
    void name(std::uint32_t id, const std::string& path);
    void spill();
    // Calls `visit` on every event kept, oldest first, until it returns false.
    template <class Visit>
    void for_each_kept(Visit&& visit);
    // The event's text without the separator, and how long it is, from the pieces that
    // finish() makes.
    void make_pieces();
    void write_json();
    void write_perfetto();
    // Nanoseconds on the boot clock, which the binary format's times are on.
    std::uint64_t boot_ns_of(std::uint64_t stamp) const;
    char* format(const Event& event, char* out) const;
    std::size_t text_size(const Event& event) const;
    std::uint64_t ns_of(std::uint64_t ticks) const;
    // Nanoseconds per stamp tick, measured from creation to now.
    double ns_per_tick() const;
    Clock::duration duration_of(std::uint64_t ticks) const;

    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> file_;
    std::unique_ptr<std::FILE, FileClose> spilled_;  // unlinked: gone however the run ends
    std::string file_name_;
    std::uint64_t limit_ = 0;
    std::size_t chunk_ = kBuffered;  // slots in the buffer and in each spilled chunk
    std::uint64_t ring_chunks_ = 0;  // chunks the temporary file keeps; 0: all
    std::uint64_t spilled_chunks_ = 0;
    // By chunk in the temporary file: where the event before its first ended, its events.
    std::vector<std::uint64_t> chunk_starts_;
    std::vector<std::uint32_t> chunk_events_;
    std::uint64_t overwritten_ = 0;  // events of chunks the ring wrote over
    std::int64_t allocated_ = 0;     // bytes of the temporary file given blocks ahead
    std::uint64_t dropped_ = 0;
    // The text of every event is one of these, its two times and (bus) a count.
    // A piece of text in `pieces_`, which pads each to whole blocks so that it is copied in
    // blocks of a fixed size (into a buffer with a block of room to spare).
    struct Piece {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    static constexpr std::size_t kBlock = 32;
    char* put_piece(char* out, Piece piece) const;
    std::vector<char> pieces_;
    std::vector<Piece> block_heads_;  // by id: up to the "ts" value
    Piece block_tails_[32];           // by causes and failed: after the "dur" value
    std::size_t longest_text_ = 0;
    // Whether a run began before one noted earlier ended (so held it: a nested run).
    bool held_others_ = false;
    std::uint64_t latest_ = 0;            // the latest end of a long event
    std::uint32_t longest_duration_ = 0;  // of a long event
    Format format_ = Format::json;
    Clock::time_point origin_;
    std::uint64_t origin_stamp_;
    std::uint64_t origin_boot_ns_ = 0;
    double tick_ns_ = 0;  // fixed at finish()
    // `chunk_` slots, noted from its start to `notes_.next`; no notes are taken (both
    // null) once the file is written.
    std::vector<std::uint64_t> buffer_;
    std::uint64_t buffer_start_ = 0;  // `notes_.last` as the buffer's first event was noted
    bool finished_ = false;
    bool failed_write_ = false;
    std::uint64_t written_ = 0;
    // Slots in the buffer that are no event: those of long events past their first, and
    // padding.
    std::uint32_t buffer_extra_ = 0;
    // By block id; `notes_.blocks` points at `totals_`.
    std::vector<Notes::Block> totals_;
    std::vector<std::string> paths_;
    std::vector<std::uint32_t> first_run_order_;
    std::uint64_t bus_count_ = 0;
    std::uint64_t bus_ticks_ = 0;
    std::uint64_t timer_count_ = 0;
    std::uint64_t timer_ticks_ = 0;
};

}  // namespace Vistrel::runtime
