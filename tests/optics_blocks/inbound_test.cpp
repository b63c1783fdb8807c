// OpticsInbound, the part both variants share: the optics caches read through the datacache
// stand-in at each frame time, move answers and light measures over real socketpairs, and
// the listener operations. The data source is a small fake that answers a probe; the D-Bus
// source is exercised in the opticsd tests.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bus_connection.h"
#include "datacache_standin/control.h"
#include "harness.h"
#include "optics_inbound.h"
#include "opticsd_outbound.h"
#include "pinned_clock.h"
#include "private_bus.h"
#include "vistrel/unique_fd.h"

namespace {

namespace standin = datacache_standin;
using namespace std::chrono_literals;
using vistrel_test::Host;
using vistrel_test::TestBlock;
using W = std::map<std::string, std::uint64_t>;

// Answers a probe with `info` and hands out the light-measure descriptor it was given.
class FakeSource : public OpticsDataSource {
  public:
    // The queries answer nothing, so whatever this source tells the block has to come through
    // probe() or the descriptor handed out below.
    std::optional<bool> getControllableFocus() override { return std::nullopt; }
    std::optional<bool> getControllableDayNight() override { return std::nullopt; }
    std::optional<bool> getResetReady() override { return std::nullopt; }
    std::optional<double> getMagnification() override { return std::nullopt; }
    std::optional<double> getMaxMagnification() override { return std::nullopt; }
    std::optional<bool> getIsDay() override { return std::nullopt; }
    std::optional<std::string> getDayNightMode() override { return std::nullopt; }
    std::optional<double> getLightMeasure() override { return std::nullopt; }
    std::optional<std::int32_t> getDioptreHandle() override { return std::nullopt; }
    std::optional<std::int32_t> getFNumberHandle() override { return std::nullopt; }
    std::optional<std::int32_t> getLightMeasureHandle() override {
        // The exchange empties the field, so the descriptor is handed out once and a second call
        // gets nothing. Ownership goes with it; answering twice could leave two owners closing the
        // same number.
        return std::exchange(light_measure_handle, std::nullopt);
    }
    std::optional<std::string> getCalibrationDataPath() override { return std::nullopt; }
    std::optional<std::string> getOpticsName() override { return std::nullopt; }
    std::optional<IrisTypeInfo> getIrisType() override { return std::nullopt; }
    std::optional<double> getMinDioptre() override { return std::nullopt; }
    std::optional<double> getMaxDioptre() override { return std::nullopt; }
    std::optional<std::int32_t> getCurrentLensId() override { return std::nullopt; }
    std::optional<bool> getZoomTraceEnabled() override { return std::nullopt; }
    OpticsInfo probe() override {
        // Counted so that a test can tell how often the block asked, for instance exactly once
        // during construction.
        ++probes;
        return info;
    }
    // The listener is not kept. Tests call the listener operations on the block directly, which
    // fixes the moment at which a change arrives.
    void startListening(OpticsEventListener&) override {}
    void stopListening() override { ++stops; }

    OpticsInfo info;
    std::optional<std::int32_t> light_measure_handle;
    int probes = 0;
    int stops = 0;
};

struct SocketPair {
    SocketPair() {
        int ends[2];
        // A fatal assertion contains a return statement that a constructor does not allow, hence
        // the non-fatal form.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ours = ends[0];
        peer = Vistrel::UniqueFd(ends[1]);
    }
    void send(const std::string& text) const {
        // A short write counts as a failure. The assertion leaves this function alone, so the
        // calling test carries on after it.
        ASSERT_EQ(::write(peer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Nothing in this struct closes it. A test that builds no socket object from it has to close
    // it itself, as several below do.
    int ours = -1;  // handed to a socket object, which owns it
    Vistrel::UniqueFd peer;
};

timespec monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// A frame time `offset_ms` after `t`.
frame_timestamp after(const timespec& t, int offset_ms) {
    // Working in whole microseconds lets an offset carry across a second in both directions. For t
    // = 10.9 s and an offset of 200 ms the sum is 11'100'000, which splits into 11 s and 100'000
    // us.
    const std::int64_t us =
        static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000 + offset_ms * 1000;
    return {us / 1'000'000, static_cast<std::int32_t>(us % 1'000'000)};
}

class InboundTest : public ::testing::Test {
  protected:
    InboundTest() {
        standin::reset();
        // These defaults are what the block learns when it probes in its constructor. A test that
        // wants other values has to change source_.info before calling make().
        source_.info.zoom_trace_enabled = true;
        source_.info.min_dioptre = 0.0;
        source_.info.max_dioptre = 3.0;
        source_.info.current_ir_cut = true;
    }
    ~InboundTest() override {
        block_.reset();
        standin::reset();
    }

    // Call this before make(): the readers are created with the block, and a cache that is missing
    // then is logged and left unread.
    void make_caches(int channel = 0) {
        standin::create_cache(channel, "focus", 8, 64);
        standin::create_cache(channel, "optical_zoom", 16, 64);
        standin::create_cache(channel, "optics_status", 12, 64);
        standin::create_cache(channel, "focus_limits", 8, 64);
        standin::create_cache(channel, "iris", 8, 64);
        standin::create_cache(channel, "iris_limits", 16, 64);
    }
    void make(bool with_dioptre_socket = true, int channel = 0) {
        Vistrel::BlockConfiguration config;
        config.set("channel", channel);
        if (with_dioptre_socket) {
            // The socket object takes over our end of the pair, and the fixture keeps that object;
            // the block gets a plain pointer to it, or null when there is none.
            dioptre_ = std::make_unique<DioptreSocket>(dioptre_peer_.ours);
        } else {
            ::close(dioptre_peer_.ours);
        }
        block_ = host_.adopt(
            Vistrel::make_unique_dl<OpticsInbound>("inbound", config, &source_, dioptre_.get()));
    }
    // Returns the number of publications on each port since the previous call, leaving out ports
    // with none. A port that went from 3 to 5 appears as 2. Calling it and ignoring the result
    // just moves the baseline, which is how tests discard what start() or an earlier step
    // published.
    W written() {
        W out;
        for (const auto& name : block_->block().get_outport_names()) {
            const std::uint64_t now = block_->publications(name);
            // A port not seen before gets a baseline of 0 from the map, so the first call reports
            // everything since construction.
            if (now != seen_[name]) {
                out[name] = now - seen_[name];
            }
            seen_[name] = now;
        }
        return out;
    }
    void frame(frame_timestamp t) {
        // Setting the timestamp is what makes this a frame; a bare run() on the block handles
        // events and sockets without one.
        block_->set_input("timestamp_in", t);
        block_->run();
    }
    template <class T>
    const T& output(const char* port) {
        return block_->output<T>(port);
    }
    std::optional<Vistrel::DebugValue> debug(const char* key) {
        return host_.debug("inbound", key);
    }

    // Members are destroyed in reverse order, so the block declared further down goes before the
    // host, the socket and this source. The block holds pointers to the last two, so keep it after
    // them.
    FakeSource source_;
    SocketPair dioptre_peer_;
    std::unique_ptr<DioptreSocket> dioptre_;
    Host host_;
    std::unique_ptr<TestBlock> block_;
    std::map<std::string, std::uint64_t> seen_;
};

TEST_F(InboundTest, PortsInTheirOrder) {
    make_caches();
    make();
    Vistrel::Block& b = block_->block();
    // Names are compared as ordered lists, so moving a port fails the test just as renaming one
    // does.
    EXPECT_EQ(b.get_inport_names(), (std::vector<std::string>{"timestamp_in", "meta_data_in"}));
    EXPECT_EQ(b.get_outport_names(),
              (std::vector<std::string>{
                  "dioptre_out", "dioptre_ts_out", "dioptre_extended_limits_out",
                  "focus_move_responses_out", "magnification_out", "magnification_datacache_out",
                  "magnification_moving_out", "magnification_target_out", "efl_out", "f_number_out",
                  "f_number_range_out", "ir_cut_state_out", "IrCutFilter", "focus_reset_done_out",
                  "light_measure_out", "reset_done_out", "lens_changed_out"}));
    std::vector<std::string> events;
    for (const auto& p : b.own_eventports()) {
        events.push_back(p->get_name());
    }
    EXPECT_EQ(events, (std::vector<std::string>{"ir_cut_trigger", "ir_cut_filter_trigger",
                                                "reset_ready_trigger", "current_lens_id_trigger"}));
    // The probe reports no light sensor here, so the dioptre socket is the only descriptor port.
    ASSERT_EQ(b.get_fdports_info().size(), 1u);
    EXPECT_EQ(b.get_fdports_info()[0].name, "dioptre_socket");
    EXPECT_EQ(b.get_fdports_info()[0].fd, dioptre_->fd());
    EXPECT_EQ(source_.probes, 1);
}

TEST_F(InboundTest, MissingCachesAreLoggedAndLeaveOnlyEventsAndSockets) {
    // No cache was created beforehand. Channel 3 instead of the default 0 shows that the
    // configured channel reaches the messages.
    make(false, 3);
    const std::vector<std::string> lines = host_.log_texts(4);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Did not create reader for focus position for channel 3",
                         "Did not create reader for zoom position for channel 3",
                         "Did not create reader for zoom target for channel 3",
                         "Did not create reader for focus limits for channel 3",
                         "Did not create reader for iris datacache for channel 3",
                         "Did not create reader for iris limits for channel 3",
                     }));
    EXPECT_TRUE(block_->block().get_fdports_info().empty());
    standin::clear_requests();
    frame({5, 0});
    EXPECT_EQ(written(), W{});
    EXPECT_TRUE(standin::requests().empty());
}

TEST_F(InboundTest, FrameTimeSelectsTheReadMode) {
    make_caches();
    make();
    for (const frame_timestamp t : {frame_timestamp{0, 0}, frame_timestamp{5, 0}}) {
        standin::clear_requests();
        frame(t);
        std::vector<std::pair<std::string, std::uint32_t>> reads;
        for (const auto& r : standin::requests()) {
            // Requests other than reads are skipped, because the expectation is about the order
            // and mode of the reads.
            if (r.op == standin::Op::read) {
                reads.emplace_back(std::to_string(r.seconds), r.mode);
            }
        }
        const std::uint32_t mode = t.seconds == 0 ? datacache_driver::DATACACHE_MODE_NEWEST
                                                  : datacache_driver::DATACACHE_MODE_AT_TIME;
        // The time in the request follows the frame: a zero time is passed on as 0 together with
        // the newest mode, and 5 seconds as 5 with the at-time mode. The status read keeps 0 in
        // both rounds.
        const std::string at = t.seconds == 0 ? "0" : "5";
        // Focus, zoom, status (always newest), iris, iris limits, focus limits.
        EXPECT_EQ(reads, (std::vector<std::pair<std::string, std::uint32_t>>{
                             {at, mode},
                             {at, mode},
                             {"0", datacache_driver::DATACACHE_MODE_NEWEST},
                             {at, mode},
                             {at, mode},
                             {at, mode}}))
            << t.seconds;
    }
}

TEST_F(InboundTest, CacheRecordsReachTheOutputsOnlyWhenNew) {
    make_caches();
    make();
    standin::write_record(0, "focus", datacache_api_focus_type{1.25f, 2}, {4, 500});
    // The second field is -1 here, and the first, 2.0, is what gets published as the
    // magnification. Further down the second field is 3.0 and takes its place.
    standin::write_record(0, "optical_zoom", datacache_api_optical_zoom_type{2.0f, -1.0f, 8.5f, 1},
                          {4, 500});
    standin::write_record(0, "optics_status", datacache_api_optics_status_type{3.5f, {}}, {4, 500});
    standin::write_record(0, "focus_limits", datacache_api_focus_limits_type{0.1f, 2.0f}, {4, 500});
    standin::write_record(0, "iris", datacache_api_iris_type{2.8f, {}}, {4, 500});
    standin::write_record(0, "iris_limits",
                          datacache_api_iris_limits_type{1.4f, 16.0f, 4.0f, 11.0f}, {4, 500});
    // The records are stamped 4 s and 500 us, so a read for the time of 5 s finds them.
    frame({5, 0});
    EXPECT_EQ(written(), (W{{"dioptre_out", 1},
                            {"dioptre_ts_out", 1},
                            {"dioptre_extended_limits_out", 1},
                            {"magnification_out", 1},
                            {"magnification_datacache_out", 1},
                            {"magnification_moving_out", 1},
                            {"magnification_target_out", 1},
                            {"efl_out", 1},
                            {"f_number_out", 1},
                            {"f_number_range_out", 1}}));
    EXPECT_EQ(output<float>("dioptre_out"), 1.25f);
    // Seconds and microseconds are joined into one count: 4 * 1'000'000 + 500.
    EXPECT_EQ(output<timestamped_float>("dioptre_ts_out").time, 4'000'500u);
    // The record carries state 2, which counts as moving.
    EXPECT_EQ(std::get<bool>(*debug("dioptre_moving")), true);
    EXPECT_EQ(output<float>("magnification_datacache_out"), 2.0f);
    EXPECT_TRUE(output<magnification_move>("magnification_moving_out").moving);
    // Not part of the zoom record: the tracing flag comes from the probe, where the fixture sets
    // it.
    EXPECT_TRUE(output<magnification_move>("magnification_moving_out").tracing);
    EXPECT_EQ(output<float>("efl_out"), 8.5f);
    EXPECT_EQ(output<float>("magnification_target_out"), 3.5f);
    const auto& limits = output<dioptre_range>("dioptre_extended_limits_out");
    // The pair from the cache, 0.1 and 2.0, appears twice, with the probe's limits of 0.0 and 3.0
    // in between.
    EXPECT_EQ(std::vector<float>({limits.low, limits.high, limits.min_dioptre, limits.max_dioptre,
                                  limits.low_again, limits.high_again}),
              std::vector<float>({0.1f, 2.0f, 0.0f, 3.0f, 0.1f, 2.0f}));
    EXPECT_EQ(output<f_number_range>("f_number_range_out").f_diffraction, 11.0f);
    // The third field of the iris limits is checked through a debug value, while the fourth is
    // part of the published range.
    EXPECT_EQ(std::get<float>(*debug("f_best")), 4.0f);

    // The same records again: nothing.
    frame({5, 100});
    // The frame time has moved on by 100 us but the records have not, so it is a new record that
    // triggers publishing, not a new frame.
    EXPECT_EQ(written(), W{});

    // State 4 is not moving; fov_mag given; a time that wraps 32 bits is truncated.
    standin::write_record(0, "focus", datacache_api_focus_type{1.5f, 4}, {5000, 7});
    standin::write_record(0, "optical_zoom", datacache_api_optical_zoom_type{2.0f, 3.0f, 8.5f, 0},
                          {5000, 7});
    frame({5001, 0});
    EXPECT_EQ(std::get<bool>(*debug("dioptre_moving")), false);
    EXPECT_EQ(output<float>("magnification_datacache_out"), 3.0f);
    EXPECT_FALSE(output<magnification_move>("magnification_moving_out").moving);
    // 5000 s and 7 us make 5'000'000'007, which is 2^32 too large for the field and arrives as
    // 705'032'711.
    EXPECT_EQ(output<timestamped_float>("dioptre_ts_out").time,
              static_cast<std::uint32_t>(5000ull * 1'000'000ull + 7ull));
}

// The release rules of move answers, against the real monotonic clock: an answer read now
// has a receive time of about now.
TEST_F(InboundTest, MoveAnswersAreReleasedByTheRules) {
    make_caches();
    make();
    // The offsets below count from this moment, which is read before the answer is sent. The block
    // has to take in the answer within 300 ms for the frame at +300 to be later than it.
    const timespec t0 = monotonic();
    auto focus = [&](int offset_ms, std::uint32_t state) {
        const frame_timestamp at = after(t0, offset_ms);
        // The record is stamped with the same offset scale as the frames, so a frame at a later
        // offset finds it.
        standin::write_record(0, "focus", datacache_api_focus_type{1.0f, state},
                              {at.seconds, at.microseconds});
    };
    auto answers = [&] {
        const auto& r = output<move_responses>("focus_move_responses_out");
        std::vector<std::tuple<bool, bool, int>> out;
        // The record has room for several answers, and those beyond count are not looked at.
        for (std::uint32_t i = 0; i < r.count; ++i) {
            out.emplace_back(r.elements[i].completed, r.elements[i].cancelled,
                             r.elements[i].move_id);
        }
        return out;
    };
    using A = std::vector<std::tuple<bool, bool, int>>;

    dioptre_peer_.send("COMPLETE 7\r\n");
    block_->fire_fd("dioptre_socket");
    // This run has no frame time. It takes in the answer and stamps it with the receive time, but
    // releasing it is left to a later frame.
    block_->run();
    written();
    // A frame taken before the answer arrived keeps it.
    focus(-300, 1);
    // 200 ms before t0 is earlier than the receive time, so the answer cannot belong to this
    // frame.
    frame(after(t0, -200));
    EXPECT_EQ(written().count("focus_move_responses_out"), 0u);
    // Later, but the focus moves: kept.
    focus(100, 1);
    // The time condition now holds, but the record stamped +100 has state 1, which counts as
    // moving and holds a COMPLETE back.
    frame(after(t0, 200));
    EXPECT_EQ(written().count("focus_move_responses_out"), 0u);
    // No new focus record counts as settled.
    frame(after(t0, 300));
    EXPECT_EQ(written().count("focus_move_responses_out"), 1u);
    EXPECT_EQ(answers(), (A{{true, false, 7}}));
    EXPECT_EQ(std::get<int>(*debug("dioptre_move_id")), 7);
    EXPECT_EQ(std::get<bool>(*debug("dioptre_move_completed")), true);

    // OK and CANCEL go at the first frame after they arrived, moving or not; two in one
    // frame are one record, in arrival order; a COMPLETE read with them waits.
    dioptre_peer_.send("OK 8\r\nCOMPLETE 8\r\nCANCEL 9\r\n");
    // All three lines are waiting in the socket, so this one event has to deliver three separate
    // answers.
    block_->fire_fd("dioptre_socket");
    block_->run();
    // State 2 is moving too, which holds back COMPLETE 8 but neither the OK nor the CANCEL.
    focus(400, 2);
    frame(after(t0, 500));
    EXPECT_EQ(written().count("focus_move_responses_out"), 1u);
    EXPECT_EQ(answers(), (A{{false, false, 8}, {false, true, 9}}));
    // A new record with state 0 does not count as moving, so COMPLETE 8 may go with the next
    // frame.
    focus(550, 0);
    frame(after(t0, 600));
    EXPECT_EQ(answers(), (A{{true, false, 8}}));
    frame(after(t0, 700));
    // The count runs from the check after the frame at +500, so it covers the frames at +600 and
    // +700: the first released the answer and the second had nothing left.
    EXPECT_EQ(written().count("focus_move_responses_out"), 1u);  // the one above only
}

// The receive time and the frame time are compared as floats: an answer received at the
// frame's time was not received after the frame, so that frame releases it. The receive time
// is the block's reading of the monotonic clock, pinned here (a fake at that boundary) to a
// time that floats hold exactly.
TEST_F(InboundTest, AnAnswerReceivedAtTheFrameTimeIsReleasedAtThatFrame) {
    make_caches();
    make();
    dioptre_peer_.send("OK 5\r\n");
    block_->fire_fd("dioptre_socket");
    {
        // 100.25 has an exact binary form. The pin covers just the run, since that is where the
        // receive time is read.
        const pinned_clock::Pin pin({100, 250'000'000});
        block_->run();
    }
    written();
    // One millisecond before the answer. Floats near 100 are about 0.000008 apart, so 100.249 and
    // 100.25 remain distinct and the answer is kept.
    frame({100, 249'000});
    EXPECT_EQ(written().count("focus_move_responses_out"), 0u);
    // Both times are now 100.25, so the answer is not later than the frame and is released.
    frame({100, 250'000});
    // Fatal, because the next line reads the first element, which means nothing unless an answer
    // was published.
    ASSERT_EQ(written().count("focus_move_responses_out"), 1u);
    EXPECT_EQ(output<move_responses>("focus_move_responses_out").elements[0].move_id, 5);
}

// The caches are read for a frame time only: a run for an event alone reads none.
TEST_F(InboundTest, AnEventOnlyRunReadsNoCache) {
    make_caches();
    make(false);
    block_->start();
    written();
    // start() reads the caches as well, so its requests are dropped before the run under test.
    standin::clear_requests();
    static_cast<OpticsInbound&>(block_->block()).onResetStatusChanged(true);
    block_->run();
    EXPECT_EQ(written(), (W{{"reset_done_out", 1}}));
    EXPECT_TRUE(standin::requests().empty());
}

// A record already published sets no debug value again.
TEST_F(InboundTest, AnUnchangedRecordSetsNoDebugValues) {
    make_caches();
    make(false);
    standin::write_record(0, "focus", datacache_api_focus_type{1.25f, 2}, {4, 500});
    standin::write_record(0, "optical_zoom", datacache_api_optical_zoom_type{2.0f, -1.0f, 8.5f, 1},
                          {4, 500});
    standin::write_record(0, "iris", datacache_api_iris_type{2.8f, {}}, {4, 500});
    standin::write_record(0, "iris_limits",
                          datacache_api_iris_limits_type{1.4f, 16.0f, 4.0f, 11.0f}, {4, 500});
    frame({5, 0});
    // Taken after the frame that published the records, so any later increase would come from the
    // repeated frame.
    const std::uint64_t sets = host_.debug_sets();
    // Guards the comparison below, which would also hold if the block never set a debug value.
    EXPECT_GT(sets, 0u);
    frame({5, 100});
    EXPECT_EQ(host_.debug_sets(), sets);
}

// A cache read that fails is not the block's to absorb.
TEST_F(InboundTest, AFailedCacheReadLeavesStartAndProcess) {
    make_caches();
    make(false);
    // One failure is armed at a time and start() uses it up, so it is armed again for the frame.
    // It comes after make() so that construction is unaffected.
    standin::fail_next(standin::Op::read, 1, EIO);
    EXPECT_THROW(block_->start(), DatacacheError);
    standin::fail_next(standin::Op::read, 1, EIO);
    EXPECT_THROW(frame({5, 0}), DatacacheError);
}

TEST_F(InboundTest, ListenerOperationsReachTheOutputsOnTheNextRun) {
    make_caches();
    make(false);
    // start() publishes the probed values, and the next line discards them so that the checks see
    // the listener's effects alone.
    block_->start();
    written();

    // From day, two changes to night fire once; the light sensor is absent.
    auto& listener = static_cast<OpticsInbound&>(block_->block());
    // The fixture's probe has the current IR cut state true, so false is a change. The second call
    // comes before the run and adds nothing.
    listener.onDayNightChanged(false);
    listener.onDayNightChanged(false);
    block_->run();
    // The exact map also shows that no light measure goes out with the change when there is no
    // sensor.
    EXPECT_EQ(written(), (W{{"ir_cut_state_out", 1}}));
    EXPECT_FALSE(output<bool>("ir_cut_state_out"));
    listener.onDayNightChanged(false);  // the state held: no event
    block_->run();
    EXPECT_EQ(written(), W{});

    // The modes are translated for the output, and "auto" is accepted with either a capital or a
    // small first letter.
    const std::pair<const char*, const char*> modes[] = {
        {"off", "no"}, {"on", "yes"}, {"Auto", "auto"}, {"auto", "auto"}};
    for (const auto& [mode, text] : modes) {
        listener.onDayNightModeChanged(mode);
        block_->run();
        EXPECT_EQ(output<std::string>("IrCutFilter"), text) << mode;
    }
    written();
    listener.onResetStatusChanged(true);
    block_->run();
    listener.onResetStatusChanged(true);
    block_->run();
    // Unlike the day/night state, a repeated reset status is not filtered: two equal calls give
    // two publications.
    EXPECT_EQ(written(), (W{{"reset_done_out", 2}}));
    EXPECT_TRUE(output<bool>("reset_done_out"));

    // The fixture leaves the lens id at its default of 0, so reporting 0 is no change.
    listener.onCurrentLensIdChanged(0);  // the id held: no event
    block_->run();
    EXPECT_EQ(written(), W{});
    listener.onCurrentLensIdChanged(4);
    block_->run();
    EXPECT_EQ(written(), (W{{"lens_changed_out", 1}}));
    EXPECT_TRUE(output<bool>("lens_changed_out"));
    listener.onCurrentLensIdChanged(4);  // held now
    block_->run();
    EXPECT_EQ(written(), W{});

    // The focus reset is told once, on a run with a frame time.
    listener.onFocusResetDone();
    // Without a frame time the reset stays pending; it is neither published nor lost.
    block_->run();
    EXPECT_EQ(written().count("focus_reset_done_out"), 0u);
    frame({5, 0});
    EXPECT_EQ(written().count("focus_reset_done_out"), 1u);
    frame({5, 1});
    EXPECT_EQ(written().count("focus_reset_done_out"), 0u);

    // Zoom tracing goes with the next zoom record.
    listener.onZoomTraceChanged(false);
    // The record is newer than the one before it, which makes the block publish its zoom outputs
    // and with them the changed flag. Its time of 5 s and 2 us lies just before the frame that
    // reads it.
    standin::write_record(0, "optical_zoom", datacache_api_optical_zoom_type{1, -1, 4, 0}, {5, 2});
    frame({5, 3});
    EXPECT_FALSE(output<magnification_move>("magnification_moving_out").tracing);
}

TEST_F(InboundTest, StartPublishesTheProbeAndComparesTheLensId) {
    // The caches exist but hold no records, so the magnification published at start has to come
    // from the probe.
    make_caches();
    source_.info.magnification = 2.5;
    source_.info.ir_cut = true;
    source_.info.current_ir_cut = false;
    source_.info.day_night_mode = "on";
    source_.info.reset_ready = true;
    source_.info.current_lens_id = 3;
    make(false);
    block_->start();
    // Dioptre, iris and focus outputs are absent because nothing has been written to their caches.
    EXPECT_EQ(written(), (W{{"magnification_out", 1},
                            {"magnification_datacache_out", 1},
                            {"ir_cut_state_out", 1},
                            {"IrCutFilter", 1},
                            {"reset_done_out", 1},
                            {"lens_changed_out", 1}}));
    EXPECT_EQ(output<float>("magnification_datacache_out"), 2.5f);
    EXPECT_EQ(output<std::string>("IrCutFilter"), "yes");
    EXPECT_FALSE(output<bool>("lens_changed_out"));  // the construction probe said 3 too
    block_->stop();
    EXPECT_EQ(source_.stops, 1);
    // start() probes again, so an id that changed while the block was stopped is noticed: 5
    // against the 3 held since construction.
    source_.info.current_lens_id = 5;
    block_->start();
    EXPECT_TRUE(output<bool>("lens_changed_out"));
    // The caches are read at start too.
    standin::write_record(0, "iris", datacache_api_iris_type{4.0f, {}}, {1, 0});
    block_->start();
    EXPECT_EQ(output<float>("f_number_out"), 4.0f);
    // The previous start took over id 5 and the probe still says 5, so there is no change to
    // report.
    EXPECT_FALSE(output<bool>("lens_changed_out"));
}

TEST_F(InboundTest, LightMeasuresAndTheirDeadPeer) {
    make_caches();
    SocketPair light;
    source_.info.light_sensor = true;
    source_.info.light_measure = 7.0;
    // Handed over before make(), because the block asks for the descriptor while it is being
    // constructed. From then on the block owns it.
    source_.light_measure_handle = light.ours;
    make();
    // The dioptre socket comes first and the light measure second; the checks by index rely on
    // that order.
    ASSERT_EQ(block_->block().get_fdports_info().size(), 2u);
    EXPECT_EQ(block_->block().get_fdports_info()[1].name, "light_measure_socket");

    light.send("12.5\r\n");
    // The host's own loop notices the data here, instead of a fired event. Waiting for one measure
    // before sending the next keeps the two from arriving in a single read.
    ASSERT_TRUE(host_.run_until([&] { return block_->publications("light_measure_out") == 1; }));
    EXPECT_EQ(output<float>("light_measure_out"), 12.5f);
    light.send("3.75\r\n");
    ASSERT_TRUE(host_.run_until([&] { return block_->publications("light_measure_out") == 2; }));
    EXPECT_EQ(output<float>("light_measure_out"), 3.75f);
    // A line with no number in it publishes nothing, so the count stays at 2.
    light.send("\r\n");
    host_.settle();
    EXPECT_EQ(block_->publications("light_measure_out"), 2u);
    // A day/night change also tells the last measure.
    static_cast<OpticsInbound&>(block_->block()).onDayNightChanged(false);
    ASSERT_TRUE(host_.run_until([&] { return block_->publications("light_measure_out") == 3; }));
    // The latest measure from the socket is repeated, not the 7.0 the probe gave at construction.
    EXPECT_EQ(output<float>("light_measure_out"), 3.75f);

    // Both peers go away: one run each, no busy loop, one entry for each port.
    host_.clear_logs();
    light.peer.reset();
    dioptre_peer_.peer.reset();
    const std::string failed = "Failed to read light measure from opticsd socket (response = \"\")";
    ASSERT_TRUE(host_.run_until([&] {
        return host_.count_logs(2,
                                "fd port 'light_measure_socket' hung up; it is no longer "
                                "watched") == 1 &&
               host_.count_logs(2, "fd port 'dioptre_socket' hung up; it is no longer watched") ==
                   1;
    }));
    host_.settle();
    EXPECT_EQ(host_.count_logs(1, failed), 1u);
    // One failed read and two hang-up notices make three. Descriptors still watched after their
    // peer has gone would keep waking the loop and add more.
    EXPECT_EQ(host_.logs().size(), 3u);
}

TEST_F(InboundTest, ALightSensorWithoutDescriptorFailsTheBlock) {
    // The probe promises a sensor while light_measure_handle is left empty, so the block has no
    // valid descriptor to work with.
    source_.info.light_sensor = true;
    ::close(dioptre_peer_.ours);
    try {
        host_.adopt(Vistrel::make_unique_dl<OpticsInbound>("inbound", Vistrel::BlockConfiguration{},
                                                           &source_, nullptr));
        FAIL() << "built";
    } catch (const std::runtime_error& e) {
        // 9 is EBADF on Linux, the error for a descriptor that is not open.
        EXPECT_STREQ(e.what(), "Could not set fd to non-blocking mode, errno: 9");
    }
    // Without a light sensor a descriptor given is closed at once.
    SocketPair light;
    source_.info.light_sensor = false;
    source_.light_measure_handle = light.ours;
    // The block is kept in a variable, so the descriptor checked below was closed during
    // construction and not by the block's destruction.
    auto block = host_.adopt(Vistrel::make_unique_dl<OpticsInbound>(
        "inbound", Vistrel::BlockConfiguration{}, &source_, nullptr));
    // F_GETFD fails on a closed descriptor. The check follows at once, since the number could be
    // given out again by the next open.
    EXPECT_EQ(::fcntl(light.ours, F_GETFD), -1);
}

// The outbound block on a host without a bus: no call can be made, which is said once.
TEST_F(InboundTest, OutboundWithoutABusSaysSoOnce) {
    ::close(dioptre_peer_.ours);
    Vistrel::BlockConfiguration config;
    config.set("dbus_service", "com.velk.Optics");
    config.set("dbus_object", "/com/velk/Optics");
    auto outbound = host_.adopt(
        Vistrel::make_unique_dl<OpticsdOutbound>("outbound", config, &source_, nullptr));
    // Three runs, including a repeated and a changed value, so a message tied to either the run or
    // the change would be logged more than once.
    for (const bool day : {true, true, false}) {
        outbound->set_input("daynight_environment_in", day);
        outbound->run();
    }
    EXPECT_EQ(host_.count_logs(2, "Failed to call SetEnvironmentState.\n"), 1u);
    // The source answers nothing for the f-number handle, so the block has no descriptor to watch.
    EXPECT_TRUE(outbound->block().get_fdports_info().empty());  // no f-number descriptor
}

Vistrel::BlockConfiguration outbound_config(const char* service, const char* object) {
    Vistrel::BlockConfiguration config;
    config.set("dbus_service", service);
    config.set("dbus_object", object);
    return config;
}

// A destination sd-bus refuses to queue a call to: said on every run, and tried again.
TEST_F(InboundTest, OutboundCallThatSdBusRefusesIsLoggedAndRetriedOnEveryRun) {
    sim::PrivateBus bus;
    // Connected before the block is built, unlike in the test above, so a failed call here is due
    // to the destination and not to a missing bus.
    host_.connect_bus(bus.address());
    ::close(dioptre_peer_.ours);
    auto outbound = host_.adopt(Vistrel::make_unique_dl<OpticsdOutbound>(
        "outbound", outbound_config("not..a.name", "/com/velk/Optics"), &source_, nullptr));
    for (int i = 0; i < 3; ++i) {
        // The value is the same in all three runs, so sending again comes from the failure and not
        // from a change.
        outbound->set_input("daynight_environment_in", true);
        outbound->run();
    }
    EXPECT_EQ(host_.count_logs(2, "Failed to call SetEnvironmentState.\n"), 3u);
}

// An error reply that carries no message: the text with nothing after the colon. The service
// is a bare connection of the test on a thread of its own, since the simulator always gives
// its errors a message.
TEST_F(InboundTest, OutboundErrorReplyWithoutAMessage) {
    sim::PrivateBus bus;
    host_.connect_bus(bus.address());
    ::close(dioptre_peer_.ours);
    Vistrel::BusPtr service = sim::connect_bus(bus.address());
    // The name is taken before the outbound block exists, so its first call already finds an
    // owner.
    ASSERT_GE(sd_bus_request_name(service.get(), "com.velk.Mute", 0), 0);
    // Raised on the serving thread and read by the test's own thread, hence atomic.
    std::atomic<int> calls{0};
    sd_bus_slot* raw = nullptr;
    // The fatal checks come before the thread is started. Returning from the test while a thread
    // is still joinable would end the whole program.
    ASSERT_GE(sd_bus_add_object(
                  service.get(), &raw, "/mute",
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      if (!sd_bus_message_is_method_call(m, "com.velk.DayNight1",
                                                         "SetEnvironmentState")) {
                          // Returning 0 tells sd-bus that the message was not handled here, so it
                          // goes on to its other handlers.
                          return 0;
                      }
                      ++*static_cast<std::atomic<int>*>(userdata);
                      const sd_bus_error error =
                          SD_BUS_ERROR_MAKE_CONST("com.velk.Mute.Failed", nullptr);
                      return sd_bus_reply_method_error(m, &error);
                  },
                  &calls),
              0);
    // Declared after the connection, so the object is released before the connection it was
    // registered on.
    Vistrel::SlotPtr object(raw);
    std::atomic<bool> stop{false};
    // An sd-bus connection must not be used by two threads at once, so the test leaves service
    // alone until the join.
    std::thread serving([&] {
        while (!stop) {
            if (sd_bus_process(service.get(), nullptr) == 0) {
                // Reached when there is nothing left to process. The wait ends after 20 ms at the
                // latest, so a stop request is noticed soon even if no message arrives.
                sd_bus_wait(service.get(), 20'000);
            }
        }
    });
    auto outbound = host_.adopt(Vistrel::make_unique_dl<OpticsdOutbound>(
        "outbound", outbound_config("com.velk.Mute", "/mute"), &source_, nullptr));
    const std::string text = "Error when calling SetEnvironmentState: \n";
    outbound->set_input("daynight_environment_in", false);
    outbound->run();
    // Not fatal, so that a failure still gets to the stop and the join at the end.
    EXPECT_TRUE(host_.run_until([&] { return host_.count_logs(2, text) == 1; }));
    // The error makes the next run send again.
    outbound->set_input("daynight_environment_in", false);
    outbound->run();
    // The call count shows that the second entry belongs to a second call, not to the first one
    // logged twice.
    EXPECT_TRUE(host_.run_until([&] { return calls == 2 && host_.count_logs(2, text) == 2; }));
    stop = true;
    // Has to come before the end of the scope, because the thread uses service, calls and stop by
    // reference.
    serving.join();
}

}  // namespace
