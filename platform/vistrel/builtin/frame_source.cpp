/*
 * Publishes a configured number of frame times, each with optional exposure and metadata records,
 * from within the block's own process() calls. With a rate, a periodic timerfd triggers those
 * calls; at rate 0 the block posts an event to itself after each frame, so the next one follows as
 * soon as the loop comes round. The states go from Idle through Running and Lingering to Done, and
 * stop() returns to Idle from anywhere. Sources share a count in RunHooks, and the one whose
 * finish() brings it to zero asks the run to stop.
 */
#include "vistrel/builtin/frame_source.h"

#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "vistrel/builtin/metadata.h"
#include "vistrel/log.h"
#include "vistrel/record_codec.h"

namespace Vistrel::builtin {

namespace {

// Either {"exposure_time": t, "gains": [...]} or the record's own form [t, [...]].
sensor_exposure parse_exposure(const nlohmann::json& value, const std::string& key) {
    nlohmann::json record = value;
    if (value.is_object()) {
        for (const auto& [member, unused] : value.items()) {
            (void)unused;
            // An unknown member is refused, so a misspelled key is reported by name and not
            // silently dropped.
            if (member != "exposure_time" && member != "gains") {
                throw std::runtime_error("configuration \"" + key + "\": unknown member \"" +
                                         member + "\"");
            }
        }
        // Both members, as the record's form needs both elements: {} is no exposure.
        for (const char* member : {"exposure_time", "gains"}) {
            if (!value.contains(member)) {
                throw std::runtime_error("configuration \"" + key + "\": missing member \"" +
                                         member + "\"");
            }
        }
        // The order must match the layout "fvf" used below, time first: {"exposure_time": 0.01,
        // "gains": [1, 2]} becomes [0.01, [1, 2]].
        record = nlohmann::json::array({value["exposure_time"], value["gains"]});
    }
    try {
        const codec::Record built(codec::Layout::parse("fvf"), record);
        // The cast relies on sensor_exposure having the layout "fvf". The struct is copied out
        // before the record that holds its bytes is destroyed.
        return *static_cast<const sensor_exposure*>(built.data());
    } catch (const codec::ValueError& e) {
        throw std::runtime_error("configuration \"" + key + "\": " + e.what());
    }
}

nlohmann::json parse_json(const BlockConfiguration& config, const std::string& key,
                          const char* wanted) {
    const std::string text = config.getJson(key, wanted);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error("configuration \"" + key + "\" is not JSON: " + e.what());
    }
}

// One frame in about 11.6 days; 1e9 / rate nanoseconds still fits in a long.
constexpr double kMinRate = 1e-6;

// Entry `k` of a per-frame list; the last entry repeats for every later frame, so one the
// port already holds (`held`) is published again without copying it.
template <class T>
void publish_entry(OutPort<T>& port, const T& value, std::size_t k, std::size_t& held) {
    if (k == held) {
        port.set_again();
    } else {
        // The index is noted only after the port has taken the value, so a set() that throws does
        // not leave `held` naming an entry the port lacks.
        port.set(value);
        held = k;
    }
}

}  // namespace

// Refuses bad configuration before any port or timer exists. A frames_override wins over "frames",
// but the configured value is still read, as the argument of value_or() is evaluated either way;
// the check for negative counts covers both. The hooks are kept by reference.
FrameSource::FrameSource(std::string name, const BlockConfiguration& config, RunHooks& hooks)
    : Block(std::move(name), config),
      hooks_(hooks),
      frames_(hooks.frames_override.value_or(config.getInt("frames", 10))),
      rate_(config.getFloat("rate", 0.0)),
      clock_(CLOCK_MONOTONIC),
      linger_ms_(config.getInt("linger_ms", 0)) {
    if (frames_ < 0) {
        throw std::runtime_error("configuration \"frames\" must not be negative");
    }
    // Below the least rate the interval in nanoseconds would not fit in a long.
    if (!(rate_ == 0.0 || (rate_ >= kMinRate && rate_ <= 1e6))) {
        throw std::runtime_error(
            "configuration \"rate\" must be 0 or between 0.000001 and 1000000");
    }
    if (linger_ms_ < 0) {
        throw std::runtime_error("configuration \"linger_ms\" must not be negative");
    }
    const std::string clock = config.getString("clock", "monotonic");
    if (clock == "realtime") {
        clock_ = CLOCK_REALTIME;
    } else if (clock != "monotonic") {
        throw std::runtime_error(
            "configuration \"clock\" must be \"monotonic\" or \"realtime\", not \"" + clock + "\"");
    }
    if (config.has("exposure") && config.has("exposures")) {
        throw std::runtime_error("configuration has both \"exposure\" and \"exposures\"");
    }
    if (config.has("exposure")) {
        exposures_.push_back(
            parse_exposure(parse_json(config, "exposure", "an object or an array"), "exposure"));
    } else if (config.has("exposures")) {
        const nlohmann::json list = parse_json(config, "exposures", "an array");
        if (!list.is_array() || list.empty()) {
            throw std::runtime_error("configuration \"exposures\" must be a non-empty array");
        }
        for (const auto& value : list) {
            exposures_.push_back(parse_exposure(value, "exposures"));
        }
    }

    if (config.has("metadata") && config.has("metadata_frames")) {
        throw std::runtime_error("configuration has both \"metadata\" and \"metadata_frames\"");
    }
    if (config.has("metadata")) {
        metadata_.push_back(metadata_from_json(parse_json(config, "metadata", "an object"),
                                               "configuration \"metadata\""));
    } else if (config.has("metadata_frames")) {
        const nlohmann::json list = parse_json(config, "metadata_frames", "an array");
        if (!list.is_array() || list.empty()) {
            throw std::runtime_error("configuration \"metadata_frames\" must be a non-empty array");
        }
        for (std::size_t k = 0; k < list.size(); ++k) {
            // A null keeps its place in the list, so later elements still match their frames. With
            // [A, null, B], frame 1 publishes no metadata and frames from 2 on publish B; a null
            // in last place means none for all later frames.
            if (list[k].is_null()) {
                metadata_.emplace_back();
                continue;
            }
            metadata_.push_back(metadata_from_json(
                list[k], "configuration \"metadata_frames\" element " + std::to_string(k)));
        }
    }

    frame_out_ =
        add_outport(std::make_unique<OutPort<FrameTime>>("frame_out", Datatype(kFrameTimestampId)));
    exposure_out_ = add_outport(
        std::make_unique<OutPort<sensor_exposure>>("exposure_out", Datatype(kSensorExposureId)));
    meta_data_out_ = add_outport(
        std::make_unique<OutPort<frame_metadata>>("meta_data_out", Datatype(kFrameMetadataId)));
    // Pacing uses the monotonic clock even when "clock" is "realtime": that setting only chooses
    // the time stamped on frames, so setting the wall clock does not disturb the rate.
    timer_ = UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    timer_port_ = make_fdport("timer_fdport", timer_.get(), EVENT_READABLE);
    next_ = make_eventport("next_trigger");
}

// Does nothing while a run is under way, so the source is counted once in running_sources. From
// Idle or Done it begins a new run at frame 0.
void FrameSource::start() {
    if (state_ == State::Running || state_ == State::Lingering) {
        return;
    }
    state_ = State::Running;
    published_ = 0;
    ++hooks_.running_sources;
    if (rate_ > 0.0) {
        // A rate of 30 gives 33333333 ns between frames.
        const long interval = std::max(1L, std::lround(1e9 / rate_));
        // The first tick comes after 1 ns, not 0, because a zero first time would disarm the
        // timer.
        arm_timer(1, interval);
    } else {
        next_->post();
    }
}

void FrameSource::stop() {
    arm_timer(0, 0);
    // A source in Done was already taken off the count by finish(); taking it off again would make
    // the count wrong for the other sources. Stopping early does not call request_stop.
    if (state_ == State::Running || state_ == State::Lingering) {
        --hooks_.running_sources;
    }
    state_ = State::Idle;
}

// Handles one step per call: at most one frame, or the end of the run.
bool FrameSource::process() {
    if (timer_port_->is_triggered()) {
        // The read makes the descriptor unreadable until the next tick. The number of expirations
        // is ignored, so ticks missed while the pipeline was busy are not made up: three of them
        // still give one frame.
        std::uint64_t expirations = 0;
        // EAGAIN just means the tick was already taken.
        [[maybe_unused]] const auto got = ::read(timer_.get(), &expirations, sizeof expirations);
    }
    switch (state_) {
        case State::Running:
            if (published_ < frames_) {
                publish_frame();
            }
            // More frames to come: a paced source waits for its periodic timer, an unpaced one has
            // to trigger itself. With "frames" 0 the first call publishes nothing and goes
            // straight to the else branch.
            if (published_ < frames_) {
                if (rate_ == 0.0) {
                    next_->post();
                }
            } else {
                // finish() runs in a later call than the last frame. That call comes from a
                // one-shot timer when "linger_ms" is set, from a posted event when unpaced, and
                // otherwise from the next periodic tick, one interval after the last frame.
                state_ = State::Lingering;
                if (linger_ms_ > 0) {
                    // Widened to long before multiplying, since 3000 ms is already 3000000000 ns,
                    // more than an int holds. This also replaces the periodic timer.
                    arm_timer(static_cast<long>(linger_ms_) * 1'000'000, 0);
                } else if (rate_ == 0.0) {
                    next_->post();
                }
            }
            break;
        case State::Lingering:
            finish();
            break;
        case State::Idle:
        case State::Done:
            break;
    }
    return true;
}

void FrameSource::publish_frame() {
    // The time is taken once, before the hook runs, so the hook and the frame_out record see the
    // same value however long the hook takes.
    const FrameTick tick{static_cast<std::uint64_t>(published_), now()};
    hooks_.frame_index = tick.index;
    if (hooks_.before_frame) {
        hooks_.before_frame(tick);
    }
    ++published_;
    if (!metadata_.empty()) {
        // Frames past the end of the list use its last entry: with three entries, frame 5 gets
        // entry 2.
        const std::size_t k = std::min(tick.index, std::uint64_t{metadata_.size() - 1});
        if (const auto& m = metadata_[k]) {
            publish_entry(*meta_data_out_, *m, k, metadata_published_);
        }
    }
    if (!exposures_.empty()) {
        const std::size_t k = std::min(tick.index, std::uint64_t{exposures_.size() - 1});
        publish_entry(*exposure_out_, exposures_[k], k, exposure_published_);
    }
    frame_out_->set(tick.time);
}

void FrameSource::finish() {
    // A periodic timer would otherwise go on waking the block after its run is over.
    arm_timer(0, 0);
    // Done is set before request_stop is called, so a stop() made from within that hook does not
    // lower the count a second time. With two sources the first to finish takes it from 2 to 1 and
    // the second, reaching 0, makes the request.
    state_ = State::Done;
    if (--hooks_.running_sources == 0 && hooks_.request_stop) {
        hooks_.request_stop();
    }
}

// Times are relative to now. A zero `first_nsec` disarms the timer whatever the interval, and a
// zero `interval_nsec` makes it fire once.
void FrameSource::arm_timer(long first_nsec, long interval_nsec) {
    itimerspec spec{};
    // The kernel rejects a tv_nsec of a full second or more, hence the split: 1500000000 becomes 1
    // s and 500000000 ns.
    spec.it_value.tv_sec = first_nsec / 1'000'000'000;
    spec.it_value.tv_nsec = first_nsec % 1'000'000'000;
    spec.it_interval.tv_sec = interval_nsec / 1'000'000'000;
    spec.it_interval.tv_nsec = interval_nsec % 1'000'000'000;
    if (timerfd_settime(timer_.get(), 0, &spec, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

FrameTime FrameSource::now() const {
    timespec ts{};
    clock_gettime(clock_, &ts);
    // Nanoseconds are cut down to whole microseconds, not rounded, so the result stays below
    // 1000000.
    FrameTime time{ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec / 1000)};
    // The all-zero time means "no time"; a real frame always carries one.
    if (time.seconds == 0 && time.microseconds == 0) {
        time.microseconds = 1;
    }
    return time;
}

}  // namespace Vistrel::builtin
