/*
 * Keeps the focus as a start point, a target and a speed, and works out its position from the
 * clock when asked, so the result does not depend on how often it is asked. follow() and move_to()
 * record a move or an f-number; tick() turns that state into cache records. A new move begins from
 * the position the current one has reached, so position_at() has to run before move_ is replaced.
 * Static facts are written when facts_written_ is false, the focus at each tick.
 */
#include "lens_model.h"

#include <time.h>

#include <cmath>

#include "datacache_standin/control.h"

namespace sim {

namespace {

struct FocusRecord {
    float dioptre;
    std::uint32_t state;
};
struct ZoomRecord {
    float magnification;
    float fov_mag;
    float efl;
    std::uint32_t flags;
};
struct StatusRecord {
    float magnification_target;
    std::uint32_t unused[2];
};
struct FocusLimitsRecord {
    float low;
    float high;
};
struct IrisRecord {
    float f_number;
    std::uint32_t unused;
};
struct IrisLimitsRecord {
    float f_min;
    float f_max;
    float f_best;
    float f_diffraction;
};
// create_cache() is given these same sizes, so a member or padding that changes a layout stops the
// build here.
static_assert(sizeof(FocusRecord) == 8 && sizeof(ZoomRecord) == 16 && sizeof(StatusRecord) == 12 &&
              sizeof(FocusLimitsRecord) == 8 && sizeof(IrisRecord) == 8 &&
              sizeof(IrisLimitsRecord) == 16);

template <typename T>
void write(int channel, const char* cache, const T& record, LensTime now) {
    datacache_standin::write_record(channel, cache, record,
                                    datacache_driver::timeval{now.seconds, now.microseconds});
}

}  // namespace

LensTime lens_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are cut, not rounded: 1999 ns becomes 1 microsecond.
    return {now.tv_sec, now.tv_nsec / 1000};
}

LensModel::LensModel(LensFacts facts) : facts_(facts), dioptre_(facts.dioptre) {
    const int c = facts_.channel;
    datacache_standin::create_cache(c, "focus", sizeof(FocusRecord), facts_.capacity);
    datacache_standin::create_cache(c, "optical_zoom", sizeof(ZoomRecord), facts_.capacity);
    datacache_standin::create_cache(c, "optics_status", sizeof(StatusRecord), facts_.capacity);
    datacache_standin::create_cache(c, "focus_limits", sizeof(FocusLimitsRecord), facts_.capacity);
    datacache_standin::create_cache(c, "iris", sizeof(IrisRecord), facts_.capacity);
    datacache_standin::create_cache(c, "iris_limits", sizeof(IrisLimitsRecord), facts_.capacity);
}

void LensModel::set_facts(const LensFacts& facts) {
    const int channel = facts_.channel;
    facts_ = facts;
    // The caches stay where they were made.
    facts_.channel = channel;
    // A move under way keeps its own start and target; the new dioptre applies at once only to a
    // focus at rest.
    if (!move_) {
        dioptre_ = facts_.dioptre;
    }
    // An f-number taken but not yet written is dropped, so that it cannot overwrite the new facts
    // at the next tick.
    taken_f_number_.reset();
    facts_written_ = false;
}

// From 1.0 to 3.0 at 2 dioptres per second: after 0.5 s it has travelled 1.0 and stands at 2.0;
// from 1 s on it returns the target.
float LensModel::position_at(double now) const {
    if (!move_) {
        return dioptre_;
    }
    const Move& m = *move_;
    // Negated so that a NaN speed, which fails every comparison, also lands here.
    if (!(m.speed > 0.0f) || !std::isfinite(m.speed)) {
        return m.target;
    }
    // Followed in double, as the clock is.
    const auto from = static_cast<double>(m.from);
    const auto target = static_cast<double>(m.target);
    // A time before the start counts as no travel.
    const double travelled = std::max(0.0, now - m.start) * static_cast<double>(m.speed);
    const double distance = std::fabs(target - from);
    if (travelled >= distance) {
        return m.target;
    }
    return static_cast<float>(from + (target > from ? travelled : -travelled));
}

void LensModel::follow(opticsd_sim::DioptrePeer& peer, LensTime now) {
    const auto id = peer.move_in_flight();
    const auto target = peer.target_in_flight();
    if (!id || !target) {
        // An idle peer ends only its own move, not one that another peer or move_to() began.
        if (move_ && move_->peer == &peer) {
            // Replaced or ended by the peer itself: the focus stays where it got to.
            dioptre_ = position_at(now.in_seconds());
            move_.reset();
        }
        return;
    }
    // The move already followed: it keeps its start and speed, so a speed set since then waits for
    // the next move.
    if (move_ && move_->peer == &peer && move_->id == *id && move_->target == *target) {
        return;
    }
    const float from = position_at(now.in_seconds());
    dioptre_ = from;
    move_ = Move{&peer, *id, from, *target, peer.speed(), now.in_seconds()};
}

void LensModel::move_to(float target, float speed, LensTime now) {
    if (move_ && move_->peer != nullptr) {
        move_->peer->finish_move(false);
    }
    const float from = position_at(now.in_seconds());
    dioptre_ = from;
    move_ = Move{nullptr, 0, from, target, speed, now.in_seconds()};
}

void LensModel::follow(opticsd_sim::FNumberPeer& peer) {
    // While the peer's last move id is 0 its f-number is ignored, and the facts stand. Of several
    // values taken between two ticks, the last one is written.
    if (peer.last_move_id() != 0 && peer.f_number() != facts_.f_number) {
        taken_f_number_ = peer.f_number();
    }
}

void LensModel::write_static(LensTime now) {
    const int c = facts_.channel;
    write(
        c, "optical_zoom",
        ZoomRecord{facts_.magnification, facts_.fov_mag, facts_.efl, facts_.zoom_moving ? 1u : 0u},
        now);
    write(c, "optics_status", StatusRecord{facts_.magnification_target, {0, 0}}, now);
    write(c, "focus_limits", FocusLimitsRecord{facts_.focus_low, facts_.focus_high}, now);
    write(c, "iris_limits",
          IrisLimitsRecord{facts_.f_min, facts_.f_max, facts_.f_best, facts_.f_diffraction}, now);
    write(c, "iris", IrisRecord{facts_.f_number, 0}, now);
}

void LensModel::tick(LensTime now) {
    ++ticks_;
    if (!facts_written_) {
        write_static(now);
        facts_written_ = true;
    }
    // After the static records, so that when both are due the iris record with the taken value is
    // the later one.
    if (taken_f_number_) {
        facts_.f_number = *taken_f_number_;
        taken_f_number_.reset();
        write(facts_.channel, "iris", IrisRecord{facts_.f_number, 0}, now);
    }
    const double t = now.in_seconds();
    dioptre_ = position_at(t);
    bool moving = move_.has_value();
    // Exact comparison works because position_at() returns the target itself on arrival, not a
    // computed sum.
    if (move_ && dioptre_ == move_->target) {
        if (move_->peer != nullptr) {
            move_->peer->finish_move(true);
        }
        move_.reset();
        moving = false;
    }
    write(facts_.channel, "focus", FocusRecord{dioptre_, moving ? 1u : 0u}, now);
}

}  // namespace sim
