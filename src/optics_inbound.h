#pragma once

// OpticsInbound: brings the optics state into the pipeline. The optics connection
// superblock makes one of its variants as the child "opticsd_inbound":
//
//   OpticsInboundOpticsd      reads the optics caches of the datacache at each frame time,
//                             the answers to focus moves on the shared dioptre socket and
//                             the light measures on its own socket, and follows the optics
//                             service's events (it is the data source's listener);
//   OpticsInboundFrameInject  takes the optics values from each frame's metadata.
//
// Ports: OpticsInbound::ports (the dioptre socket's fd port when one is lent, the light measure
// socket's when the optics have a light sensor). Configuration: "channel" (int, default 0), the
// datacache device of the six optics caches.
//
// Ownership: the block owns its cache readers, its light-measure socket and its response
// lists; the data source and the dioptre socket are the superblock's, which outlive it.
// The destructor touches neither.
//
// Threads: the listener operations run where the host dispatches its bus; they write
// plain facts that process() reads, so the host must not run both at once (it runs both
// on one thread). Only the focus-reset flag is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datacache/datacache_reader.h"
#include "optics_data_source.h"
#include "opticsd_socket.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"
#include "vistrel/records.h"

class FileOpticsDataSource;
class OpticsdDbusDataSource;

// "fu": a value with the record's time in microseconds, truncated to 32 bits.
struct timestamped_float {
    float value;
    std::uint32_t time;
};

// "ffffff": the focus limits from the cache, the optics' own range, the limits again.
struct dioptre_range {
    float low;
    float high;
    float min_dioptre;
    float max_dioptre;
    float low_again;
    float high_again;
};

// One element of "a(bbi)".
struct move_response {
    bool completed;
    bool cancelled;
    std::int32_t move_id;
};

// "a(bbi)": a view of elements owned by the inbound block, valid until its next publication.
struct move_responses {
    std::uint32_t count;
    const move_response* elements;
};

// "bb".
struct magnification_move {
    bool moving;
    bool tracing;
};

// "ffff".
struct f_number_range {
    float f_min;
    float f_max;
    float f_best;
    float f_diffraction;
};

// Records of the optics caches. Fields this block does not read are the writer's.
struct datacache_api_focus_type {
    float dioptre;
    std::uint32_t state;  // moving while bit 0 or bit 1 is set
};
struct datacache_api_optical_zoom_type {
    float magnification;
    float fov_mag;  // -1.0 when not given
    float efl;
    std::uint32_t flags;  // bit 0: zoom moving
};
struct datacache_api_optics_status_type {
    float magnification_target;
    std::uint8_t other[8];
};
struct datacache_api_focus_limits_type {
    float low;
    float high;
};
struct datacache_api_iris_type {
    float f_number;
    std::uint8_t other[4];
};
struct datacache_api_iris_limits_type {
    float f_min;
    float f_max;
    float f_best;
    float f_diffraction;
};

class OpticsInbound : public Vistrel::Block, public OpticsEventListener {
  public:
    // An answer read from the dioptre socket with its monotonic receive time.
    struct FocusMoveResponse {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        DioptreSocketResponse response;
    };

    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<frame_timestamp>("timestamp_in", datatype_id::frame_timestamp),
        Vistrel::in_port<frame_metadata>("meta_data_in", "frame-metadata"),
        Vistrel::out_port<float>("dioptre_out", datatype_id::float32),
        Vistrel::out_port<timestamped_float>("dioptre_ts_out", datatype_id::timestamped_float),
        Vistrel::out_port<dioptre_range>("dioptre_extended_limits_out", datatype_id::dioptre_range),
        Vistrel::out_port<move_responses>("focus_move_responses_out", datatype_id::move_responses),
        Vistrel::out_port<float>("magnification_out", datatype_id::float32),
        Vistrel::out_port<float>("magnification_datacache_out", datatype_id::float32),
        Vistrel::out_port<magnification_move>("magnification_moving_out",
                                              datatype_id::magnification_move),
        Vistrel::out_port<float>("magnification_target_out", datatype_id::float32),
        Vistrel::out_port<float>("efl_out", datatype_id::float32),
        Vistrel::out_port<float>("f_number_out", datatype_id::float32),
        Vistrel::out_port<f_number_range>("f_number_range_out", datatype_id::f_number_range),
        Vistrel::out_port<bool>("ir_cut_state_out", datatype_id::boolean),
        Vistrel::event_port("ir_cut_trigger"),
        Vistrel::out_port<std::string>("IrCutFilter", datatype_id::string),
        Vistrel::event_port("ir_cut_filter_trigger"),
        Vistrel::out_port<bool>("focus_reset_done_out", datatype_id::boolean),
        Vistrel::out_port<float>("light_measure_out", datatype_id::float32),
        Vistrel::event_port("reset_ready_trigger"),
        Vistrel::event_port("current_lens_id_trigger"),
        Vistrel::out_port<bool>("reset_done_out", datatype_id::boolean),
        Vistrel::out_port<bool>("lens_changed_out", datatype_id::boolean),
        Vistrel::fd_port("dioptre_socket"),
        Vistrel::fd_port("light_measure_socket"),
    };

    // `dioptre_socket` may be null. Throws when a light sensor has no usable descriptor.
    OpticsInbound(std::string name, const Vistrel::BlockConfiguration& config,
                  OpticsDataSource* source, DioptreSocket* dioptre_socket);

    // Probes the source, publishes the fresh facts and reads every cache once (newest).
    void start() override;
    // Drops the source's subscriptions.
    void stop() override;
    bool process() override;

    void onDayNightChanged(bool is_day) override;
    void onFocusResetDone() override;
    void onDayNightModeChanged(const std::string& mode) override;
    void onResetStatusChanged(bool ready) override;
    void onCurrentLensIdChanged(std::int32_t lens_id) override;
    void onZoomTraceChanged(bool enabled) override;

    // "off" gives "no", "on" "yes", anything else "auto".
    static const char* ir_cut_filter_text(const std::string& mode);

  protected:
    template <class T>
    struct Cache {
        std::unique_ptr<DatacacheReader<T>> reader;
        datacache::timeval last{0, 0};
    };

    void publish_info(const OpticsInfo& info);
    void collect_move_responses();
    void release_move_responses(const frame_timestamp& frame, bool moving);
    void read_light_measure();
    // The cache part of a run (no frame time: the newest records).
    void read_caches(const frame_timestamp& frame, bool release);
    bool focus_step(const frame_timestamp& frame);
    void optical_zoom_step(const frame_timestamp& frame);
    void optics_status_step();
    void iris_step(const frame_timestamp& frame);
    void iris_limits_step(const frame_timestamp& frame);
    void focus_limits_step(const frame_timestamp& frame);

    Vistrel::InPort<frame_timestamp>* timestamp_in_;
    Vistrel::InPort<frame_metadata>* meta_data_in_;
    Vistrel::OutPort<float>* dioptre_out_;
    Vistrel::OutPort<timestamped_float>* dioptre_ts_out_;
    Vistrel::OutPort<dioptre_range>* dioptre_extended_limits_out_;
    Vistrel::OutPort<move_responses>* focus_move_responses_out_;
    Vistrel::OutPort<float>* magnification_out_;
    Vistrel::OutPort<float>* magnification_datacache_out_;
    Vistrel::OutPort<magnification_move>* magnification_moving_out_;
    Vistrel::OutPort<float>* magnification_target_out_;
    Vistrel::OutPort<float>* efl_out_;
    Vistrel::OutPort<float>* f_number_out_;
    Vistrel::OutPort<f_number_range>* f_number_range_out_;
    Vistrel::OutPort<bool>* ir_cut_state_out_;
    Vistrel::EventPort* ir_cut_trigger_;
    Vistrel::OutPort<std::string>* ir_cut_filter_out_;
    Vistrel::EventPort* ir_cut_filter_trigger_;
    Vistrel::OutPort<bool>* focus_reset_done_out_;
    Vistrel::OutPort<float>* light_measure_out_;
    Vistrel::EventPort* reset_ready_trigger_;
    Vistrel::EventPort* current_lens_id_trigger_;
    Vistrel::OutPort<bool>* reset_done_out_;
    Vistrel::OutPort<bool>* lens_changed_out_;

    Cache<datacache_api_focus_type> focus_;
    Cache<datacache_api_optical_zoom_type> optical_zoom_;
    Cache<datacache_api_optics_status_type> optics_status_;
    Cache<datacache_api_focus_limits_type> focus_limits_;
    Cache<datacache_api_iris_type> iris_;
    Cache<datacache_api_iris_limits_type> iris_limits_;
    Vistrel::FdPort* light_measure_port_ = nullptr;
    std::unique_ptr<OpticsdSocket> light_measure_socket_;
    OpticsInfo facts_;
    OpticsDataSource* source_;
    DioptreSocket* dioptre_socket_;
    Vistrel::FdPort* dioptre_port_ = nullptr;
    std::vector<FocusMoveResponse> pending_;
    std::vector<move_response> published_;
    std::atomic<bool> focus_reset_{false};
    // Storage of the last socket read, kept between runs.
    std::vector<DioptreSocketResponse> read_buffer_;
};

// The variant of "OpticsdConnection": the base, subscribed to the D-Bus source's signals
// from start() on.
class OpticsInboundOpticsd : public OpticsInbound {
  public:
    OpticsInboundOpticsd(std::string name, const Vistrel::BlockConfiguration& config,
                         OpticsdDbusDataSource* source, DioptreSocket* dioptre_socket);

    // Subscribes to the source's signals, then the base start.
    void start() override;

  private:
    OpticsdDbusDataSource* dbus_source_;
};

// The variant of "OpticsConnectionFrameInject": "dioptre", "magnification", "efl",
// "f_number" (floats) and "ir_cut" (int) of each frame's metadata reach the outputs, each
// only when it changed. The last values published are kept in the file source. A missing
// key ends the run with std::out_of_range "unordered_map::at".
class OpticsInboundFrameInject : public OpticsInbound {
  public:
    OpticsInboundFrameInject(std::string name, const Vistrel::BlockConfiguration& config,
                             FileOpticsDataSource* source);

    // Writes reset_done_out_ = true; no probe, no cache read, no subscription.
    void start() override;
    bool process() override;

  private:
    FileOpticsDataSource* file_source_;
};
