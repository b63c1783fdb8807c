#pragma once

// The lens behind the optics simulator: a focus that moves at the requested speed and the
// six optics caches a camera's optics daemon writes, written through the datacache driver
// stand-in so that the optics blocks read them as on a camera.
//
// Driven by the optics service's thread (or by one thread of a test's own), no locks:
//   - follow(peer, now) after the dioptre peer took commands: a new move in flight starts
//     from where the focus is at `now` towards its target at the speed of the last
//     SETDIOPTRESPEED (dioptres per second; a speed that is not above 0, or not finite,
//     moves at once);
//   - tick(now): called once per frame with the frame's time on the monotonic clock.
//     Writes the "focus" record {dioptre, state} at that time (state bit 0: moving), and,
//     at the first tick and after any change of the facts, "optical_zoom", "optics_status",
//     "focus_limits", "iris_limits" and "iris". A move that has arrived by `now` is
//     answered "COMPLETE" on its socket, and that tick's focus record no longer says moving.
//     An f-number taken by the iris peer ("OK"/"IDLE") is written to "iris" at the next tick.
//
// Record layouts (bytes, floats 32-bit): focus 8 {dioptre, u32 state}; optical_zoom 16
// {magnification, fov_mag, efl, u32 flags (bit 0 moving)}; optics_status 12 {magnification
// target, 8 unused}; focus_limits 8 {low, high}; iris 8 {f_number, 4 unused}; iris_limits
// 16 {f_min, f_max, f_best, f_diffraction}.

#include <cstdint>
#include <optional>
#include <string>

#include "opticsd_peer.h"

namespace sim {

struct LensFacts {
    int channel = 0;  // the datacache device the caches are on
    float dioptre = 0.0f;
    float magnification = 1.0f;
    float fov_mag = -1.0f;  // -1: not given
    float efl = 4.0f;
    bool zoom_moving = false;
    float magnification_target = 1.0f;
    float focus_low = 0.0f;
    float focus_high = 3.0f;
    float f_number = 2.0f;
    float f_min = 1.4f;
    float f_max = 16.0f;
    float f_best = 4.0f;
    float f_diffraction = 11.0f;
    std::uint32_t capacity = 256;  // records each cache keeps
};

// Monotonic time as the datacache and the frame source carry it.
struct LensTime {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
    double in_seconds() const {
        return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6;
    }
};
LensTime lens_now();

class LensModel {
  public:
    // Creates the six caches on the channel (kept with their records if they exist).
    explicit LensModel(LensFacts facts);

    const LensFacts& facts() const { return facts_; }
    // New facts take effect at the next tick, which writes the caches again.
    void set_facts(const LensFacts& facts);

    void follow(opticsd_sim::DioptrePeer& peer, LensTime now);
    void follow(opticsd_sim::FNumberPeer& peer);
    // A move of the lens's own (autofocus, a person at the lens): no socket hears of it.
    void move_to(float target, float speed, LensTime now);
    void tick(LensTime now);

    float dioptre() const { return dioptre_; }
    bool moving() const { return move_.has_value(); }
    std::uint64_t ticks() const { return ticks_; }

  private:
    struct Move {
        opticsd_sim::DioptrePeer* peer;
        std::int32_t id;
        float from;
        float target;
        float speed;
        double start;  // seconds on the monotonic clock
    };
    float position_at(double now) const;
    void write_static(LensTime now);

    LensFacts facts_;
    float dioptre_;
    std::optional<Move> move_;
    bool facts_written_ = false;
    std::optional<float> taken_f_number_;
    std::uint64_t ticks_ = 0;
};

}  // namespace sim
