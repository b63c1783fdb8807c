// OpticsInbound and its frame-inject variant (see the header): the optics state from the
// optics caches, the opticsd sockets, the data source's events or the frame metadata, onto
// the optics outputs.

#include "optics_inbound.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "file_optics_data_source.h"
#include "opticsd_dbus_data_source.h"
#include "vistrel/bus.h"
#include "vistrel/debug.h"
#include "vistrel/init_tools.h"
#include "vistrel/log.h"

// Gathers lens state from several sources and puts it on the output ports. Data source events
// update facts_ and most fire a trigger, which a later process() turns into output; socket data
// arrives through fd ports, and cache records are read when a frame timestamp comes in. Answers to
// focus moves wait in pending_ until a frame at least as late as their arrival is handled. start()
// must publish the probed state before storing it, since one output compares old with new. The
// frame-inject variant replaces both start() and process() and works from frame metadata alone.
static_assert(sizeof(timestamped_float) == 8);
static_assert(sizeof(dioptre_range) == 24);
static_assert(sizeof(move_response) == 8 && offsetof(move_response, cancelled) == 1 &&
              offsetof(move_response, move_id) == 4);
// The count takes four bytes and padding brings the pointer to offset 8, which needs eight-byte
// pointers; a build with four-byte pointers stops here.
static_assert(sizeof(move_responses) == 16 && offsetof(move_responses, elements) == 8);
static_assert(sizeof(magnification_move) == 2);
static_assert(sizeof(f_number_range) == 16);
// The cache records are read straight into these structs, so a changed field must keep the size
// the cache's writer uses.
static_assert(sizeof(datacache_api_focus_type) == 8);
static_assert(sizeof(datacache_api_optical_zoom_type) == 16);
static_assert(sizeof(datacache_api_optics_status_type) == 12);
static_assert(sizeof(datacache_api_focus_limits_type) == 8);
static_assert(sizeof(datacache_api_iris_type) == 8);
static_assert(sizeof(datacache_api_iris_limits_type) == 16);
static_assert(sizeof(OpticsInbound::FocusMoveResponse) == 24);

namespace {

// Only a DatacacheError leaves the cache absent; anything else is a real failure.
template <class T>
void open_cache(std::unique_ptr<DatacacheReader<T>>& reader, const char* cache, int channel,
                const char* text) {
    // A reader left null is the mark of an absent cache: read_caches() tests each one and skips
    // its step, so the block still runs with the outputs it can serve.
    try {
        reader = std::make_unique<DatacacheReader<T>>(cache, false, channel, false);
    } catch (const DatacacheError&) {
        Vistrel::ilog(4) << text << channel;
    }
}

template <class T>
timestamped_data<T> read_at(DatacacheReader<T>& reader, const frame_timestamp& frame) {
    // With a valid frame time the record belonging to that moment is read, so that outputs match
    // the picture; without one the newest record has to do.
    return frame.valid() ? reader.read(DATACACHE_MODE_AT_TIME, frame.seconds, frame.microseconds)
                         : reader.read(DATACACHE_MODE_NEWEST, 0, 0);
}

// Whether the record is other than the one published last (and remembers it).
template <class T>
bool changed(datacache::timeval& last, const timestamped_data<T>& record) {
    // Only the time decides, not the content: a record with new values but the same time is not
    // published, while one with equal values and a new time is. The test is for inequality, so a
    // step back in time counts as a change too.
    if (record.time == last) {
        return false;
    }
    last = record.time;
    return true;
}

}  // namespace

// Binds the ports, opens the caches and takes a first probe. Both pointers are borrowed and must
// outlive the block; source must not be null, whereas a null dioptre_socket means no move answers
// are collected.
OpticsInbound::OpticsInbound(std::string name, const Vistrel::BlockConfiguration& config,
                             OpticsDataSource* source, DioptreSocket* dioptre_socket)
    : Vistrel::Block(std::move(name), config, ports),
      source_(source),
      dioptre_socket_(dioptre_socket) {
    bind_port(timestamp_in_, "timestamp_in");
    bind_port(meta_data_in_, "meta_data_in");
    bind_port(dioptre_out_, "dioptre_out");
    bind_port(dioptre_ts_out_, "dioptre_ts_out");
    bind_port(dioptre_extended_limits_out_, "dioptre_extended_limits_out");
    bind_port(focus_move_responses_out_, "focus_move_responses_out");
    bind_port(magnification_out_, "magnification_out");
    bind_port(magnification_datacache_out_, "magnification_datacache_out");
    bind_port(magnification_moving_out_, "magnification_moving_out");
    bind_port(magnification_target_out_, "magnification_target_out");
    bind_port(efl_out_, "efl_out");
    bind_port(f_number_out_, "f_number_out");
    bind_port(f_number_range_out_, "f_number_range_out");
    bind_port(ir_cut_state_out_, "ir_cut_state_out");
    bind_port(ir_cut_trigger_, "ir_cut_trigger");
    bind_port(ir_cut_filter_out_, "IrCutFilter");
    bind_port(ir_cut_filter_trigger_, "ir_cut_filter_trigger");
    bind_port(focus_reset_done_out_, "focus_reset_done_out");
    bind_port(light_measure_out_, "light_measure_out");
    bind_port(reset_ready_trigger_, "reset_ready_trigger");
    bind_port(current_lens_id_trigger_, "current_lens_id_trigger");
    bind_port(reset_done_out_, "reset_done_out");
    bind_port(lens_changed_out_, "lens_changed_out");
    if (dioptre_socket_ != nullptr) {
        // The fd port exists only together with the socket, which is why process() checks the
        // socket before touching the port.
        dioptre_port_ =
            make_fdport("dioptre_socket", dioptre_socket_->fd(), Vistrel::EVENT_READABLE);
        // Room for every answer one read can hold (the shortest line is "OK 1\n"), and for
        // a few reads' worth waiting for their frame, so that answers do not allocate.
        constexpr std::size_t per_read = DioptreSocket::max_read_size / 5 + 1;
        // If a read were 100 bytes, it could hold 20 of the shortest lines, giving 21 slots here
        // and 84 in each of the two lists below.
        read_buffer_.reserve(per_read);
        pending_.reserve(4 * per_read);
        published_.reserve(4 * per_read);
    }
    const int channel = config.getInt("channel", 0);
    open_cache(focus_.reader, "focus", channel,
               "Did not create reader for focus position for channel ");
    open_cache(optical_zoom_.reader, "optical_zoom", channel,
               "Did not create reader for zoom position for channel ");
    open_cache(optics_status_.reader, "optics_status", channel,
               "Did not create reader for zoom target for channel ");
    open_cache(focus_limits_.reader, "focus_limits", channel,
               "Did not create reader for focus limits for channel ");
    open_cache(iris_.reader, "iris", channel,
               "Did not create reader for iris datacache for channel ");
    open_cache(iris_limits_.reader, "iris_limits", channel,
               "Did not create reader for iris limits for channel ");

    // This probe decides whether a light measure socket is made, and its lens id is the baseline
    // against which start() detects a changed lens.
    facts_ = source_->probe();
    const std::optional<std::int32_t> handle = source_->getLightMeasureHandle();
    if (facts_.light_sensor) {
        light_measure_socket_ = std::make_unique<OpticsdSocket>(handle.value_or(-1));
        light_measure_port_ = make_fdport("light_measure_socket", light_measure_socket_->fd(),
                                          Vistrel::EVENT_READABLE);
    } else if (handle && *handle >= 0) {
        ::close(*handle);
    }
}

const char* OpticsInbound::ir_cut_filter_text(const std::string& mode) {
    if (mode == "off") {
        return "no";
    }
    if (mode == "on") {
        return "yes";
    }
    // Every mode other than "off" and "on" ends up here, unknown words included.
    return "auto";
}

void OpticsInbound::onDayNightChanged(bool is_day) {
    // Repeats of the known state fire nothing. The value is stored before the trigger fires,
    // because process() publishes what facts_ holds by then, not a value carried by the trigger.
    if (is_day != facts_.current_ir_cut) {
        facts_.current_ir_cut = is_day;
        ir_cut_trigger_->fire();
    }
}

void OpticsInbound::onFocusResetDone() {
    // Only a flag is set; the output follows in process() with the next frame timestamp, so a
    // reset finished between frames waits for one.
    focus_reset_.store(true);
}

void OpticsInbound::onDayNightModeChanged(const std::string& mode) {
    // Unlike the day/night state, the mode is not compared with the old one, so a repeated mode is
    // published again.
    facts_.day_night_mode = mode;
    ir_cut_filter_trigger_->fire();
}

void OpticsInbound::onResetStatusChanged(bool ready) {
    facts_.reset_ready = ready;
    reset_ready_trigger_->fire();
}

void OpticsInbound::onCurrentLensIdChanged(std::int32_t lens_id) {
    if (lens_id != facts_.current_lens_id) {
        facts_.current_lens_id = lens_id;
        current_lens_id_trigger_->fire();
    }
}

void OpticsInbound::onZoomTraceChanged(bool enabled) {
    // No trigger here: the new setting goes out with the next changed optical zoom record, as part
    // of the moving output.
    facts_.zoom_trace_enabled = enabled;
}

void OpticsInbound::publish_info(const OpticsInfo& info) {
    magnification_out_->set(static_cast<float>(info.magnification));
    // The probe knows one magnification, so both outputs start from it; optical_zoom_step() can
    // later give them different values.
    magnification_datacache_out_->set(static_cast<float>(info.magnification));
    // Optics without an IR cut filter get neither of these two outputs at start, and an unknown
    // mode leaves the filter text unset instead of guessing one.
    if (info.ir_cut) {
        ir_cut_state_out_->set(info.current_ir_cut);
        if (info.day_night_mode) {
            ir_cut_filter_out_->set(ir_cut_filter_text(*info.day_night_mode));
        }
    }
    reset_done_out_->set(info.reset_ready);
    // Compares the id from the previous probe, or a later event, with the new one, so facts_ must
    // still hold the old state when this runs.
    lens_changed_out_->set(facts_.current_lens_id != info.current_lens_id);
}

void OpticsInbound::start() {
    const OpticsInfo info = source_->probe();
    // Must come before facts_ is replaced: the other way round the lens id would be compared with
    // itself and a lens swapped since construction would go unreported.
    publish_info(info);
    facts_ = info;
    // Gives the outputs a first value before any frame arrives. Move answers are not released, as
    // there is no frame to match them with.
    read_caches(frame_timestamp{0, 0}, false);
}

void OpticsInbound::stop() {
    // Ends the subscription while this listener still exists, as the data source requires.
    source_->stopListening();
}

bool OpticsInbound::process() {
    // Answers are collected before the caches are read, so one that arrives together with a frame
    // timestamp is already in pending_ when that frame is judged.
    if (dioptre_socket_ != nullptr && dioptre_port_->is_triggered()) {
        collect_move_responses();
    }
    if (ir_cut_trigger_->is_triggered()) {
        ir_cut_state_out_->set(facts_.current_ir_cut);
        // The last known light measure is sent along with a day/night change, even if the sensor
        // has delivered nothing new.
        if (facts_.light_sensor) {
            light_measure_out_->set(static_cast<float>(facts_.light_measure));
        }
    }
    if (ir_cut_filter_trigger_->is_triggered() && facts_.day_night_mode) {
        ir_cut_filter_out_->set(ir_cut_filter_text(*facts_.day_night_mode));
    }
    if (reset_ready_trigger_->is_triggered()) {
        reset_done_out_->set(facts_.reset_ready);
    }
    if (current_lens_id_trigger_->is_triggered()) {
        // The trigger fires only when the id differs, so its firing is itself the news and no
        // comparison is needed.
        lens_changed_out_->set(true);
    }
    if (light_measure_port_ != nullptr && light_measure_port_->is_triggered()) {
        read_light_measure();
    }
    // Everything above runs on its own events; from here on work is done only for a frame.
    if (!timestamp_in_->is_triggered()) {
        return true;
    }
    const frame_timestamp* time = timestamp_in_->get();
    // A timestamp port without a value counts as time zero. Move answers then stay pending, since
    // their arrival times lie after zero.
    read_caches(time != nullptr ? *time : frame_timestamp{0, 0}, true);
    if (focus_reset_.load()) {
        focus_reset_done_out_->set(true);
        focus_reset_.store(false);
    }
    return true;
}

void OpticsInbound::read_caches(const frame_timestamp& frame, bool release) {
    if (focus_.reader) {
        // The focus is read first because its movement decides which move answers this frame may
        // release.
        const bool moving = focus_step(frame);
        if (release && !pending_.empty()) {
            release_move_responses(frame, moving);
        }
    }
    if (optical_zoom_.reader) {
        optical_zoom_step(frame);
    }
    if (optics_status_.reader) {
        optics_status_step();
    }
    if (iris_.reader) {
        iris_step(frame);
    }
    if (iris_limits_.reader) {
        iris_limits_step(frame);
    }
    if (focus_limits_.reader) {
        focus_limits_step(frame);
    }
}

bool OpticsInbound::focus_step(const frame_timestamp& frame) {
    const auto record = read_at(*focus_.reader, frame);
    // An unchanged record reports "not moving", so a completed answer can be released on a frame
    // that brought no new focus record.
    if (!changed(focus_.last, record)) {
        return false;
    }
    const float dioptre = record.data.dioptre;
    // Truncated to 32 bits as the record says; unsigned, so a far time wraps instead of
    // overflowing.
    const auto micros =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(record.time.seconds) * 1'000'000u +
                                   static_cast<std::uint64_t>(record.time.microseconds));
    dioptre_ts_out_->set(timestamped_float{dioptre, micros});
    dioptre_out_->set(dioptre);
    // Either of the two lowest bits means movement: states 1, 2 and 3 count as moving, state 4
    // does not.
    const bool moving = (record.data.state & 3u) != 0;
    Vistrel::debug_data().set("dioptre", dioptre);
    Vistrel::debug_data().set("dioptre_moving", moving);
    return moving;
}

void OpticsInbound::optical_zoom_step(const frame_timestamp& frame) {
    const auto record = read_at(*optical_zoom_.reader, frame);
    if (!changed(optical_zoom_.last, record)) {
        return;
    }
    const auto& zoom = record.data;
    magnification_out_->set(zoom.magnification);
    // A fov_mag of exactly -1 stands for "not given" and falls back to the plain magnification:
    // with magnification 2.0, a fov_mag of -1 publishes 2.0 and one of 1.8 publishes 1.8.
    magnification_datacache_out_->set(zoom.fov_mag == -1.0f ? zoom.magnification : zoom.fov_mag);
    magnification_moving_out_->set(
        magnification_move{(zoom.flags & 1u) != 0, facts_.zoom_trace_enabled});
    efl_out_->set(zoom.efl);
    Vistrel::debug_data().set("magnification", zoom.magnification);
    Vistrel::debug_data().set("fov_mag", zoom.fov_mag);
    Vistrel::debug_data().set("focus_tracing", facts_.zoom_trace_enabled);
    Vistrel::debug_data().set("efl", zoom.efl);
}

void OpticsInbound::optics_status_step() {
    // The newest record is taken whatever the frame's time, unlike in the other steps: a target
    // tells where the zoom is heading, not where it was at the frame.
    const auto record = optics_status_.reader->read(DATACACHE_MODE_NEWEST, 0, 0);
    if (changed(optics_status_.last, record)) {
        magnification_target_out_->set(record.data.magnification_target);
    }
}

void OpticsInbound::iris_step(const frame_timestamp& frame) {
    const auto record = read_at(*iris_.reader, frame);
    if (changed(iris_.last, record)) {
        f_number_out_->set(record.data.f_number);
        Vistrel::debug_data().set("f_number", record.data.f_number);
    }
}

void OpticsInbound::iris_limits_step(const frame_timestamp& frame) {
    const auto record = read_at(*iris_limits_.reader, frame);
    if (!changed(iris_limits_.last, record)) {
        return;
    }
    const auto& limits = record.data;
    f_number_range_out_->set(
        f_number_range{limits.f_min, limits.f_max, limits.f_best, limits.f_diffraction});
    Vistrel::debug_data().set("f_min", limits.f_min);
    Vistrel::debug_data().set("f_max", limits.f_max);
    Vistrel::debug_data().set("f_best", limits.f_best);
    Vistrel::debug_data().set("f_diffraction", limits.f_diffraction);
}

void OpticsInbound::focus_limits_step(const frame_timestamp& frame) {
    const auto record = read_at(*focus_limits_.reader, frame);
    if (!changed(focus_limits_.last, record)) {
        return;
    }
    const float low = record.data.low;
    const float high = record.data.high;
    // The cache's limits fill the first and the last pair, the limits from the latest probe the
    // middle one. A change in the probed limits alone publishes nothing, as only a new cache
    // record leads here.
    dioptre_extended_limits_out_->set(
        dioptre_range{low, high, static_cast<float>(facts_.min_dioptre),
                      static_cast<float>(facts_.max_dioptre), low, high});
}

void OpticsInbound::collect_move_responses() {
    timespec now{};
    // One arrival time is taken for the whole batch, on the monotonic clock. It is later compared
    // with frame times, so these must run on the same clock.
    clock_gettime(CLOCK_MONOTONIC, &now);
    dioptre_socket_->read_move_responses(read_buffer_);
    if (!focus_.reader) {
        // Without the focus cache nothing is ever due: the answers are read and dropped,
        // so the pending list cannot grow without end.
        return;
    }
    for (const DioptreSocketResponse& response : read_buffer_) {
        pending_.push_back(FocusMoveResponse{now.tv_sec, now.tv_nsec, response});
    }
}

void OpticsInbound::release_move_responses(const frame_timestamp& frame, bool moving) {
    // Single precision on purpose: the answer and the frame are compared as floats.
    const float f =
        static_cast<float>(frame.microseconds) / 1'000'000.0f + static_cast<float>(frame.seconds);
    // Takes equal times as due. A cancelled move that is not marked completed does not wait for
    // the focus to settle; only the arrival time holds it back.
    auto due = [f, moving](const FocusMoveResponse& entry) {
        const float r = static_cast<float>(entry.nanoseconds) / 1'000'000'000.0f +
                        static_cast<float>(entry.seconds);
        if (f < r) {
            return false;  // arrived after this frame was taken
        }
        // A completed move waits for a frame whose focus has settled.
        return !(entry.response.completed && moving);
    };
    // A first pass without changes: published_ may be cleared only if something will replace it,
    // since the last published record still points into it.
    bool any = false;
    for (const FocusMoveResponse& entry : pending_) {
        if (due(entry)) {
            any = true;
            break;
        }
    }
    if (!any) {
        return;
    }
    // The list the output points into changes only now, at a publication.
    published_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const FocusMoveResponse entry = pending_[i];
        if (!due(entry)) {
            // Keeps the waiting answers in arrival order by moving them to the front. With A and C
            // due and B not, B moves to slot 0, kept becomes 1, the resize leaves only B, and A
            // and C are published in that order.
            pending_[kept++] = entry;
            continue;
        }
        const DioptreSocketResponse& r = entry.response;
        published_.push_back(move_response{r.completed, r.cancelled, r.move_id});
        Vistrel::debug_data().set("dioptre_move_completed", r.completed);
        Vistrel::debug_data().set("dioptre_move_aborted", r.cancelled);
        Vistrel::debug_data().set("dioptre_move_id", static_cast<int>(r.move_id));
    }
    pending_.resize(kept);
    // The output holds a pointer, not a copy of the elements, so it stays valid only until the
    // next release changes published_.
    focus_move_responses_out_->set(
        move_responses{static_cast<std::uint32_t>(published_.size()), published_.data()});
}

void OpticsInbound::read_light_measure() {
    const double v = light_measure_socket_->read_light_measure();
    // NaN means no usable value came out of the read; the previous measure then stays, both in
    // facts_ and on the output.
    if (!std::isnan(v)) {
        facts_.light_measure = v;
        light_measure_out_->set(static_cast<float>(v));
    }
}

OpticsInboundOpticsd::OpticsInboundOpticsd(std::string name,
                                           const Vistrel::BlockConfiguration& config,
                                           OpticsdDbusDataSource* source,
                                           DioptreSocket* dioptre_socket)
    : OpticsInbound(std::move(name), config, source, dioptre_socket), dbus_source_(source) {}

void OpticsInboundOpticsd::start() {
    Vistrel::Bus* bus = Vistrel::get_tools().bus;
    // Subscribed before the probe, so that no change between the two is missed.
    dbus_source_->startListening(bus != nullptr ? bus->get_bus() : nullptr, this);
    OpticsInbound::start();
}

OpticsInboundFrameInject::OpticsInboundFrameInject(std::string name,
                                                   const Vistrel::BlockConfiguration& config,
                                                   FileOpticsDataSource* source)
    : OpticsInbound(std::move(name), config, source, nullptr), file_source_(source) {}

void OpticsInboundFrameInject::start() {
    // There is no lens to wait for, so the reset is reported as done at once. The base start() is
    // not called, so neither the probe is published nor the caches read.
    reset_done_out_->set(true);
}

// Publishes the optics values that travel with each injected frame, each only when it differs from
// the one before. All five keys must be in the metadata: a missing one throws, after the keys
// ahead of it have already been handled.
bool OpticsInboundFrameInject::process() {
    if (!meta_data_in_->is_triggered()) {
        return true;
    }
    const frame_metadata* metadata = meta_data_in_->get();
    if (metadata == nullptr) {
        return true;
    }
    // The keys are made once, so that a look-up builds no string.
    auto at = [metadata](const std::string& key) -> const frame_metadata_value& {
        const auto it = metadata->find(key);
        if (it == metadata->end()) {
            throw std::out_of_range("unordered_map::at");
        }
        return it->second;
    };
    struct Key {
        std::string name;
        // A pointer to member names the field of the data source that remembers this value; the
        // same pointer later selects the output port.
        std::optional<double> FileOpticsDataSource::*kept;
    };
    static const Key keys[] = {
        {"dioptre", &FileOpticsDataSource::dioptre},
        {"magnification", &FileOpticsDataSource::magnification},
        {"efl", &FileOpticsDataSource::efl},
        {"f_number", &FileOpticsDataSource::f_number},
    };
    static const std::string ir_cut_key = "ir_cut";
    for (const Key& key : keys) {
        const frame_metadata_value& value = at(key.name);
        const float* v = std::get_if<float>(&value);
        // A key that is present with another type than float is skipped without an error, and the
        // remembered value stays.
        if (v == nullptr) {
            continue;
        }
        // Remembered in the data source itself, not in the block, so the source holds the latest
        // injected values. Float to double is exact, so the comparison below loses nothing.
        std::optional<double>& kept = file_source_->*key.kept;
        // NaN never equals what is kept, so it is published every time.
        if (kept && *kept == static_cast<double>(*v)) {
            continue;
        }
        kept = static_cast<double>(*v);
        if (key.kept == &FileOpticsDataSource::dioptre) {
            dioptre_out_->set(*v);
        } else if (key.kept == &FileOpticsDataSource::magnification) {
            magnification_out_->set(*v);
        } else if (key.kept == &FileOpticsDataSource::efl) {
            efl_out_->set(*v);
        } else {
            f_number_out_->set(*v);
            // A frame carries one f-number and no limits, so the range shrinks to it: 2.8 gives
            // minimum, maximum and best all 2.8, with 0 for the diffraction limit.
            f_number_range_out_->set(f_number_range{*v, *v, *v, 0.0f});
        }
    }
    const std::int32_t* ir_cut = std::get_if<std::int32_t>(&at(ir_cut_key));
    if (ir_cut == nullptr) {
        return true;
    }
    // Any nonzero number counts as true, so a change from 1 to 2 is no change and publishes
    // nothing.
    const bool b = *ir_cut != 0;
    if (file_source_->ir_cut && *file_source_->ir_cut == b) {
        return true;
    }
    file_source_->ir_cut = b;
    ir_cut_state_out_->set(b);
    return true;
}
