#pragma once

// The host's own blocks, for pipelines run on a workstation:
//
//   "FrameSource"  publishes frame times (and, if configured, sensor exposures) at a rate
//                  or as fast as the pipeline takes them, for a number of frames, then asks
//                  the run to stop.
//   "Recorder"     writes every record published on the outputs connected to it as one
//                  JSON line.
//   "ValueSource"  publishes records given as JSON in its configuration, one per frame.
//
// They share a RunHooks with whoever runs them; it must outlive the blocks. Ports and
// configuration keys are listed with each class.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vistrel/registry.h"

namespace Vistrel::builtin {

inline constexpr const char* kFrameTimestampId = "/prefix/well-known.xi/frame_timestamp";
inline constexpr const char* kSensorExposureId = "/prefix/well-known.fvf/sensor_exposure";

// Laid out as "xi", like every frame_timestamp record.
struct FrameTime {
    std::int64_t seconds;
    std::int32_t microseconds;
};

struct FrameTick {
    std::uint64_t index;
    FrameTime time;
};

// Text waiting to be written, which a writer may also fill in place: reserve() gives room
// at the end, commit() keeps what was written there.
class OutputBuffer {
  public:
    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // At least `n` bytes of room after the text, valid until the next change.
    char* reserve(std::size_t n) {
        if (capacity_ - size_ < n) {
            grow(n);
        }
        return storage_.get() + size_;
    }
    // The text now ends at `end`, somewhere in the room reserve() gave.
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - storage_.get()); }
    void append(std::string_view text) {
        char* at = reserve(text.size());
        std::memcpy(at, text.data(), text.size());
        size_ += text.size();
    }
    OutputBuffer& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    OutputBuffer& operator+=(char c) {
        *reserve(1) = c;
        ++size_;
        return *this;
    }
    void clear() { size_ = 0; }
    const char* data() const { return storage_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {storage_.get(), size_}; }

  private:
    void grow(std::size_t n);

    std::unique_ptr<char[]> storage_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct RunHooks {
    // Called before each frame is published (sections act here).
    std::function<void(const FrameTick&)> before_frame;
    // Called once when every frame source has finished.
    std::function<void()> request_stop;
    // Where recorders write; standard output when null.
    std::ostream* out = nullptr;
    // Lines not yet written to `out`: recorders (and whoever else writes lines among
    // theirs) append here, flush_output() writes them. A recorder flushes at 64 KiB and
    // when it stops; the runner also flushes before the loop waits, so paced runs stream.
    OutputBuffer pending_output;
    // Replaces the "frames" of every frame source when set.
    std::optional<int> frames_override;

    // Kept by the blocks: the index of the frame last published, and the frame sources
    // started and not yet finished.
    std::optional<std::uint64_t> frame_index;
    int running_sources = 0;
};

// Writes and flushes `pending_output` to `out` (standard output when null), and empties it.
void flush_output(RunHooks& hooks);

// A configuration the host block type can be built from, as its documentation gives it:
// the JSON text of a pipeline file's "config" ("{}" for a type that needs none, empty for
// a type that is not the host's).
std::string_view sample_configuration(std::string_view type);

// Registers "FrameSource", "Recorder" and "ValueSource", whose factories lend `hooks` to
// every block they build.
void register_builtin_blocks(IRegistry& registry, RunHooks& hooks);

}  // namespace Vistrel::builtin
