// The optics simulator's lens: focus moves at the requested speed, answered on the dioptre
// socket, and the optics caches written through the datacache stand-in.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "datacache_standin/control.h"
#include "harness.h"
#include "optics_service.h"
#include "opticsd_dbus_data_source.h"
#include "private_bus.h"

namespace {

using sim::LensTime;
namespace standin = datacache_standin;

struct Focus {
    float dioptre;
    std::uint32_t state;
};

template <typename T>
T last(int channel, const char* cache) {
    const auto records = standin::records(channel, cache);
    T value{};
    EXPECT_FALSE(records.empty()) << cache;
    if (!records.empty()) {
        EXPECT_EQ(records.back().bytes.size(), sizeof(T));
        std::memcpy(&value, records.back().bytes.data(), sizeof(T));
    }
    return value;
}

LensTime later(LensTime t, double seconds) {
    const std::int64_t us = t.microseconds + static_cast<std::int64_t>(seconds * 1e6);
    return {t.seconds + us / 1'000'000, us % 1'000'000};
}

class LensModelTest : public ::testing::Test {
  protected:
    LensModelTest() { standin::reset(); }
    ~LensModelTest() override { standin::reset(); }

    void SetUp() override {
        sim::LensFacts lens;
        lens.channel = 2;
        lens.magnification = 3.0f;
        lens.efl = 8.5f;
        lens.focus_low = 0.1f;
        lens.focus_high = 2.0f;
        service_.emplace(bus_.address(), sim::OpticsService::Options{.lens = lens});
        host_.connect_bus(bus_.address());
        source_.emplace(host_.bus(), service_->name(), service_->path());
        dioptre_ = *source_->getDioptreHandle();
    }
    void TearDown() override { close(dioptre_); }

    void send_line(int fd, const std::string& line) {
        const std::string bytes = line + "\r\n";
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What opticsd answers within a few seconds (one read).
    std::string answer(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return "(nothing)";
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(closed)";
    }

    sim::PrivateBus bus_;
    std::optional<sim::OpticsService> service_;
    vistrel_test::Host host_;
    std::optional<OpticsdDbusDataSource> source_;
    int dioptre_ = -1;
};

TEST_F(LensModelTest, FocusMovesAtItsSpeedAndCompletesOnceSettled) {
    send_line(dioptre_, "SETDIOPTRESPEED 2.000000");
    send_line(dioptre_, "SETDIOPTRE 1.000000 7");
    EXPECT_EQ(answer(dioptre_), "OK 7\r\n");
    const LensTime t = sim::lens_now();

    service_->tick(t);
    Focus focus = last<Focus>(2, "focus");
    EXPECT_EQ(focus.state, 1u);
    EXPECT_GE(focus.dioptre, 0.0f);
    EXPECT_LT(focus.dioptre, 1.0f);
    EXPECT_EQ(standin::records(2, "focus").back().time,
              (datacache_driver::timeval{t.seconds, t.microseconds}));

    // Half a dioptre takes a quarter second at this speed: settled a second later.
    service_->tick(later(t, 1.0));
    focus = last<Focus>(2, "focus");
    EXPECT_EQ(focus.dioptre, 1.0f);
    EXPECT_EQ(focus.state, 0u);
    EXPECT_EQ(answer(dioptre_), "COMPLETE 7\r\n");

    // Back down at 0.5 dioptre/s: half-way after a second.
    send_line(dioptre_, "SETDIOPTRESPEED 0.500000");
    send_line(dioptre_, "SETDIOPTRE 0.000000 8");
    EXPECT_EQ(answer(dioptre_), "OK 8\r\n");
    const LensTime t2 = sim::lens_now();
    service_->tick(later(t2, 1.0));
    focus = last<Focus>(2, "focus");
    EXPECT_EQ(focus.state, 1u);
    EXPECT_GT(focus.dioptre, 0.2f);
    EXPECT_LE(focus.dioptre, 0.5f);

    // A new target replaces the move: the first is cancelled where it got to.
    send_line(dioptre_, "SETDIOPTRE 2.000000 9");
    EXPECT_EQ(answer(dioptre_), "CANCEL 8\r\nOK 9\r\n");
    service_->tick(later(sim::lens_now(), 10.0));
    EXPECT_EQ(last<Focus>(2, "focus").dioptre, 2.0f);
    EXPECT_EQ(answer(dioptre_), "COMPLETE 9\r\n");
    EXPECT_EQ(service_->dioptre_commands()[0].size(), 5u);
}

TEST_F(LensModelTest, OtherCachesComeFromTheFactsAndTheIris) {
    const LensTime t = sim::lens_now();
    service_->tick(t);
    struct Zoom {
        float magnification, fov_mag, efl;
        std::uint32_t flags;
    };
    const Zoom zoom = last<Zoom>(2, "optical_zoom");
    EXPECT_EQ(zoom.magnification, 3.0f);
    EXPECT_EQ(zoom.fov_mag, -1.0f);
    EXPECT_EQ(zoom.efl, 8.5f);
    struct Limits {
        float low, high;
    };
    EXPECT_EQ(last<Limits>(2, "focus_limits").low, 0.1f);
    EXPECT_EQ(last<Limits>(2, "focus_limits").high, 2.0f);
    EXPECT_EQ(standin::records(2, "optics_status").size(), 1u);
    EXPECT_EQ(standin::records(2, "iris_limits").size(), 1u);
    // Written once, not every frame.
    service_->tick(later(t, 0.04));
    EXPECT_EQ(standin::records(2, "optical_zoom").size(), 1u);
    EXPECT_EQ(standin::records(2, "focus").size(), 2u);

    // An f-number opticsd took shows in the iris cache at the next frame.
    const int f_number = *source_->getFNumberHandle();
    send_line(f_number, "SETF 2.800000 2");
    EXPECT_EQ(answer(f_number), "OK 2\r\n");
    service_->tick(later(t, 0.08));
    struct Iris {
        float f_number;
        std::uint32_t unused;
    };
    EXPECT_EQ(last<Iris>(2, "iris").f_number, 2.8f);
    EXPECT_EQ(standin::records(2, "iris").size(), 2u);
    close(f_number);

    // New facts are written again at the next frame.
    service_->with_lens([](sim::LensModel* lens) {
        sim::LensFacts facts = lens->facts();
        facts.fov_mag = 3.5f;
        lens->set_facts(facts);
    });
    service_->tick(later(t, 0.12));
    EXPECT_EQ(last<Zoom>(2, "optical_zoom").fov_mag, 3.5f);
}

TEST_F(LensModelTest, LightMeasuresGoOutOnDemand) {
    const int light = *source_->getLightMeasureHandle();
    service_->send_light_measure(12.5);
    EXPECT_EQ(answer(light), "12.500000\r\n");
    service_->send_light_measure_raw("\r\n");
    EXPECT_EQ(answer(light), "\r\n");
    close(light);
}

TEST_F(LensModelTest, OutputTheSocketCannotTakeYetGoesOutAsTheClientReads) {
    const int light = *source_->getLightMeasureHandle();
    // Far more than a socket buffer holds: the rest waits in the peer.
    const std::string bytes(4 << 20, '7');
    service_->send_light_measure_raw(bytes);
    // Nothing else is asked of the service: its thread sends the rest when there is room.
    std::size_t received = 0;
    char buffer[65536];
    pollfd p{light, POLLIN, 0};
    while (received < bytes.size() && poll(&p, 1, 5000) == 1) {
        const ssize_t n = read(light, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        received += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(received, bytes.size());
    close(light);
}

}  // namespace
