#pragma once

// FrameSource: the pipeline's clock. Each tick it stamps a frame with the time, lets the
// runner's hooks act, then publishes the exposure (if configured) and the frame time, so a
// block taking both sees them in the same run. After the last frame it waits one more tick
// (or "linger_ms") for the frame's consequences, then tells the run to stop.
//
// Outputs: "frame_out" ("/prefix/well-known.xi/frame_timestamp"),
//          "exposure_out" ("/prefix/well-known.fvf/sensor_exposure", only when configured),
//          "meta_data_out" ("frame-metadata", only when configured).
// Configuration:
//   "frames"     int, default 10: frames to publish (the runner's --frames replaces it)
//   "rate"       float, default 0: frames per second (0, or 0.000001 to 1000000); 0
//                publishes as fast as the pipeline
//                takes them
//   "clock"      "monotonic" (default) or "realtime": the clock the frames are stamped with
//   "exposure"   JSON text: one sensor_exposure for every frame, as
//                {"exposure_time": 0.01, "gains": [2.0]} or [0.01, [2.0]]
//   "exposures"  JSON text: an array of those, one per frame; the last one repeats
//   "metadata"   JSON text: one frame-metadata object for every frame, e.g.
//                {"dioptre": 1.5, "ir_cut": 1} (see vistrel/builtin/metadata.h)
//   "metadata_frames"  JSON text: an array of those, one per frame; the last one repeats;
//                null publishes no metadata at that frame
//   "linger_ms"  int, default 0: time to keep running after the last frame
//
// Ticks come from a timerfd ("timer_fdport") at a rate, else from its own event port
// ("next_trigger") posted at the end of each run (no descriptor is written or read), so
// every frame is processed by the pipeline before the next, and the loop looks at its
// descriptors once between frames.

#include <ctime>
#include <optional>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/records.h"
#include "vistrel/unique_fd.h"

namespace Vistrel::builtin {

class FrameSource : public Block {
  public:
    FrameSource(std::string name, const BlockConfiguration& config, RunHooks& hooks);

    void start() override;
    void stop() override;
    bool process() override;

  private:
    void publish_frame();
    void finish();
    void arm_timer(long first_nsec, long interval_nsec);
    FrameTime now() const;

    RunHooks& hooks_;
    int frames_;
    double rate_;
    clockid_t clock_;
    int linger_ms_;
    std::vector<sensor_exposure> exposures_;
    std::size_t exposure_published_ = ~std::size_t{0};     // the entry the port holds
    std::vector<std::optional<frame_metadata>> metadata_;  // none: no metadata that frame
    std::size_t metadata_published_ = ~std::size_t{0};     // the entry the port holds

    OutPort<FrameTime>* frame_out_;
    OutPort<sensor_exposure>* exposure_out_;
    OutPort<frame_metadata>* meta_data_out_;
    UniqueFd timer_;
    FdPort* timer_port_;
    EventPort* next_;

    enum class State { Idle, Running, Lingering, Done };
    State state_ = State::Idle;
    int published_ = 0;
};

}  // namespace Vistrel::builtin
