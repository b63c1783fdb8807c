// The pan/tilt readers against the stand-in driver: the move sequence, speeds and ratios,
// reads at the frame's time or of the newest record, the parts a missing cache disables,
// and publishing a position once per record.

#include <errno.h>

#include <cmath>
#include <stdexcept>

#include "fixture.h"
#include "pan_tilt_readers.h"

namespace dcblocks_test {
namespace {

// Tests of PanTiltMoveReader, which combines three caches: the move cache says whether and how
// fast the head moves, the position cache gives the scales that turn raw speeds into published
// ones, and the optics cache gives the field of view for the ratio. The helpers write to channel 0
// and start from zeroed records, so fields a test does not set are 0.
class PanTiltTest : public DatacacheBlockTest {
  protected:
    // The record sizes have to match what the reader accepts; a move cache of 24 bytes instead of
    // 20 is treated as missing in a later test.
    static void make_caches() {
        standin::create_cache(0, "position", 16, 16);
        standin::create_cache(0, "move", 20, 16);
        standin::create_cache(0, "optics", 20, 16);
    }
    // Sets only the two scales. The expected speeds fit raw speed * 360 / scale, so with a scale
    // of 3600 a raw 100 becomes 10.
    static void position(std::uint32_t pan_scale, std::uint32_t tilt_scale, std::int64_t s) {
        auto r = zeroed<datacache_api_position_type>();
        r.pan_scale = pan_scale;
        r.tilt_scale = tilt_scale;
        standin::write_record(0, "position", r, {s, 0});
    }
    static void move(bool moving, std::int32_t pan, std::int32_t tilt, std::int64_t s) {
        auto r = zeroed<datacache_api_moving_type>();
        r.moving = moving ? 1 : 0;
        r.target_pan_speed = pan;
        r.target_tilt_speed = tilt;
        standin::write_record(0, "move", r, {s, 0});
    }
    static void optics(float h, float v, std::int64_t s) {
        auto r = zeroed<datacache_api_optics_type>();
        r.horizontal_fov = h;
        r.vertical_fov = v;
        standin::write_record(0, "optics", r, {s, 0});
    }
    // Delivers a new frame time and runs the block once. Calling run() alone instead stands for an
    // activation without a new frame.
    static void frame(vistrel_test::TestBlock& block, std::int64_t s, std::int32_t us = 0) {
        block.set_input("frame_time_in", at(s, us));
        block.run();
    }
    // Publication counts of the three outputs, compared as a whole; the stream operator lets a
    // failed check print all three numbers.
    struct Counts {
        std::uint64_t move, speed, ratio;
        friend bool operator==(const Counts&, const Counts&) = default;
        friend std::ostream& operator<<(std::ostream& o, const Counts& c) {
            return o << "{" << c.move << ", " << c.speed << ", " << c.ratio << "}";
        }
    };
    static Counts counts(const vistrel_test::TestBlock& block) {
        return {block.publications("pt_move_out"), block.publications("pt_target_speed_out"),
                block.publications("pt_target_speed_ratio_out")};
    }
};

TEST_F(PanTiltTest, PublishesWhileMovingOnceMoreOnStoppingThenNothing) {
    make_caches();
    position(3600, 3600, 1);
    optics(50.0f, 28.0f, 1);
    // With at-time reads, frame 5 finds the standing record of second 1, frames 10 and 11 the
    // moving one of second 10, and frames 12 to 14 the stop of second 12.
    move(false, 0, 0, 1);
    move(true, 100, -50, 10);
    move(false, 0, 0, 12);
    auto block = make("PanTiltMoveReader");

    frame(*block, 5);  // standing still
    EXPECT_EQ(counts(*block), (Counts{0, 0, 0}));

    frame(*block, 10);
    EXPECT_EQ(counts(*block), (Counts{1, 1, 1}));
    EXPECT_TRUE(block->output<bool>("pt_move_out"));
    const auto& speed = block->output<pt_pair>("pt_target_speed_out");
    // 100 * 360 / 3600 = 10 for pan and -50 * 360 / 3600 = -5 for tilt.
    EXPECT_FLOAT_EQ(speed.pan, 10.0f);
    EXPECT_FLOAT_EQ(speed.tilt, -5.0f);
    const auto& ratio = block->output<pt_pair>("pt_target_speed_ratio_out");
    // The ratio is the speed divided by the field of view of the same axis: 10 / 50 = 0.2 and -5 /
    // 28 = -0.1786. The second is rounded to four places, hence the wider tolerance.
    EXPECT_FLOAT_EQ(ratio.pan, 0.2f);
    EXPECT_NEAR(ratio.tilt, -0.1786f, 1e-4);

    frame(*block, 11);  // still moving
    EXPECT_EQ(counts(*block), (Counts{2, 2, 2}));

    frame(*block, 12);  // stopped
    // The stop goes out on all three outputs, so a receiver is not left with the last non-zero
    // speed.
    EXPECT_EQ(counts(*block), (Counts{3, 3, 3}));
    EXPECT_FALSE(block->output<bool>("pt_move_out"));
    EXPECT_EQ(block->output<pt_pair>("pt_target_speed_out").pan, 0.0f);
    EXPECT_EQ(block->output<pt_pair>("pt_target_speed_out").tilt, 0.0f);
    EXPECT_EQ(block->output<pt_pair>("pt_target_speed_ratio_out").pan, 0.0f);
    EXPECT_EQ(block->output<pt_pair>("pt_target_speed_ratio_out").tilt, 0.0f);

    frame(*block, 13);
    frame(*block, 14);
    EXPECT_EQ(counts(*block), (Counts{3, 3, 3}));

    // The scales were taken on the first frame, from the newest record, and never read again.
    const auto position_reads = requests_on("position", standin::Op::read);
    ASSERT_EQ(position_reads.size(), 1u);
    EXPECT_EQ(position_reads[0].mode, DATACACHE_MODE_NEWEST);
    // One read for each of the six frames, including those that published nothing: the reader has
    // to look at the move cache to learn that the head stands still.
    EXPECT_EQ(requests_on("move", standin::Op::read).size(), 6u);
    EXPECT_TRUE(host_.logs().empty());
}

// A run caused by something else than a new frame time reads nothing and publishes nothing.
TEST_F(PanTiltTest, ARunWithoutANewFrameTimeDoesNothing) {
    make_caches();
    position(3600, 3600, 1);
    optics(50.0f, 28.0f, 1);
    move(true, 100, -50, 1);
    auto block = make("PanTiltMoveReader");
    // Brings the block into the moving state first, where a run that ignored the missing frame
    // time would publish again.
    frame(*block, 2);
    EXPECT_EQ(counts(*block), (Counts{1, 1, 1}));
    // Drops the requests made so far, so the empty log at the end speaks for the two bare runs
    // alone.
    standin::clear_requests();
    block->run();
    block->run();
    EXPECT_EQ(counts(*block), (Counts{1, 1, 1}));
    EXPECT_TRUE(standin::requests().empty());
}

TEST_F(PanTiltTest, KeepsReadingThePositionCacheUntilBothScalesAreKnown) {
    make_caches();
    // A tilt scale of 0 counts as not yet known. It holds back the speeds and ratios of both axes,
    // although the pan scale is there, while the move output goes on.
    position(3600, 0, 1);
    optics(50.0f, 28.0f, 1);
    move(true, 100, -50, 1);
    auto block = make("PanTiltMoveReader");

    frame(*block, 2);
    frame(*block, 3);
    EXPECT_EQ(counts(*block), (Counts{2, 0, 0}));
    EXPECT_EQ(requests_on("position", standin::Op::read).size(), 2u);

    // Completes the scales. The third frame reads them and publishes speeds at once; the count of
    // 3 at the end shows that the fourth frame no longer asks for them.
    position(3600, 7200, 4);
    frame(*block, 4);
    EXPECT_EQ(counts(*block), (Counts{3, 1, 1}));
    // Each speed by its own axis's scale: the two scales differ here.
    EXPECT_FLOAT_EQ(block->output<pt_pair>("pt_target_speed_out").pan, 10.0f);
    // -50 * 360 / 7200 = -2.5; with the pan scale of 3600 it would have been -5.
    EXPECT_FLOAT_EQ(block->output<pt_pair>("pt_target_speed_out").tilt, -2.5f);
    EXPECT_FLOAT_EQ(block->output<pt_pair>("pt_target_speed_ratio_out").pan, 0.2f);
    EXPECT_NEAR(block->output<pt_pair>("pt_target_speed_ratio_out").tilt, -2.5f / 28.0f, 1e-6);
    frame(*block, 5);
    EXPECT_EQ(requests_on("position", standin::Op::read).size(), 3u);
}

// The frame has no time when neither field is positive; then the move and optics caches are
// read newest-first, otherwise at the frame's time. The position cache is always read newest.
TEST_F(PanTiltTest, ReadsAtTheFrameTimeOrTheNewestRecord) {
    struct Case {
        std::int64_t seconds;
        std::int32_t microseconds;
        bool has_time;
    };
    // One positive field makes a time: {-1, 5} is read at the frame's time, while {-5, 0} and {0,
    // -1} fall back to the newest record.
    const Case cases[] = {
        {0, 0, false}, {0, 1, true}, {1, 0, true}, {-5, 0, false}, {0, -1, false}, {-1, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seconds << " s " << c.microseconds << " us");
        standin::reset();
        make_caches();
        position(3600, 3600, 1);
        optics(50.0f, 28.0f, -10);  // before every time asked for
        // Second -10 also lies before the case {-1, 5}, so the at-time reads have a record to
        // find.
        move(true, 100, -50, -10);
        auto block = make("PanTiltMoveReader");
        frame(*block, c.seconds, c.microseconds);

        const auto position_reads = requests_on("position", standin::Op::read);
        ASSERT_EQ(position_reads.size(), 1u);
        EXPECT_EQ(position_reads[0].mode, DATACACHE_MODE_NEWEST);
        for (const char* cache : {"move", "optics"}) {
            const auto reads = requests_on(cache, standin::Op::read);
            ASSERT_EQ(reads.size(), 1u) << cache;
            EXPECT_EQ(reads[0].mode, c.has_time ? DATACACHE_MODE_AT_TIME : DATACACHE_MODE_NEWEST)
                << cache;
            // A read of the newest record carries time zero, so the negative fields of {-5, 0} or
            // {0, -1} are not passed on to the driver.
            EXPECT_EQ(reads[0].seconds, c.has_time ? c.seconds : 0) << cache;
            EXPECT_EQ(reads[0].microseconds, c.has_time ? c.microseconds : 0) << cache;
        }
    }
}

TEST_F(PanTiltTest, AMissingCacheDisablesOnlyWhatNeedsIt) {
    struct Case {
        const char* description;
        bool position, move, optics;
        std::uint32_t move_record_size;
        Counts expected;
    };
    // The counts follow from what each output needs: the move output needs the move cache, the
    // speed also the position cache, and the ratio all three. Two frames run, one moving and one
    // stopping, so an output that works counts 2.
    const Case cases[] = {
        {"all there", true, true, true, 20, {2, 2, 2}},
        {"no position", false, true, true, 20, {2, 0, 0}},
        {"no move", true, false, true, 20, {0, 0, 0}},
        {"move of the wrong size", true, true, true, 24, {0, 0, 0}},
        {"no optics", true, true, false, 20, {2, 2, 0}},
        {"none", false, false, false, 20, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        standin::reset();
        host_.clear_logs();
        // Some cases create few caches or none at all, so the channel is enabled explicitly.
        standin::enable_channel(0);
        if (c.position) {
            standin::create_cache(0, "position", 16, 4);
            position(3600, 3600, 1);
        }
        if (c.move) {
            standin::create_cache(0, "move", c.move_record_size, 4);
            // Filled as raw bytes because the record size varies between cases and the 24-byte
            // record does not fit the struct.
            std::vector<unsigned char> bytes(c.move_record_size, 0);
            bytes[0] = 1;
            bytes[4] = 100;
            bytes[8] = 50;
            standin::write_record(0, "move", bytes.data(), bytes.size(), {1, 0});
            // The head stops at the second frame: its stop is published like any move.
            std::vector<unsigned char> stop(c.move_record_size, 0);
            standin::write_record(0, "move", stop.data(), stop.size(), {3, 0});
        }
        if (c.optics) {
            standin::create_cache(0, "optics", 20, 4);
            optics(50.0f, 28.0f, 1);
        }
        // Counted after the caches are set up and before the block exists, so the comparison after
        // its destruction covers just the descriptors the block opened, also when it found only
        // some of its caches.
        const std::size_t open_before = standin::open_descriptors();
        auto block = make("PanTiltMoveReader");
        frame(*block, 2);
        frame(*block, 3);
        EXPECT_EQ(counts(*block), c.expected);
        // An output that was never published holds no value to look at, so the values are checked
        // only where a publication is expected.
        if (c.expected.move != 0) {
            EXPECT_FALSE(block->output<bool>("pt_move_out"));
        }
        if (c.expected.speed != 0) {
            EXPECT_EQ(block->output<pt_pair>("pt_target_speed_out").pan, 0.0f);
            EXPECT_EQ(block->output<pt_pair>("pt_target_speed_out").tilt, 0.0f);
        }
        EXPECT_TRUE(host_.logs().empty());
        // Destroys the block here, ahead of the end of the scope, because its descriptors must be
        // closed before they are counted.
        block.reset();
        EXPECT_EQ(standin::open_descriptors(), open_before);
    }
}

TEST_F(PanTiltTest, ReadFaultsDuringAFrame) {
    // The scales are known after the first frame, so the next read is the move cache's.
    struct Case {
        const char* description;
        bool scales_known;
        int error;
        const char* message;  // null: no exception
        Counts expected;      // after the faulty frame, from {1, 1, 1} or {1, 0, 0}
    };
    // On a first frame the position cache is read before the move cache. EAGAIN there just leaves
    // the scales unknown, so the move is still published; EIO ends the run before that and
    // publishes nothing.
    const Case cases[] = {
        {"position EAGAIN", false, EAGAIN, nullptr, {1, 0, 0}},
        {"position EIO",
         false,
         EIO,
         "Failed to read chunk from datacache: Input/output error",
         {0, 0, 0}},
        {"move EAGAIN", true, EAGAIN, nullptr, {2, 2, 2}},  // reads as standing: the stop frame
        {"move ENODEV",
         true,
         ENODEV,
         "Failed to read chunk from datacache: No such device",
         {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        standin::reset();
        make_caches();
        position(3600, 3600, 1);
        optics(50.0f, 28.0f, 1);
        move(true, 100, -50, 1);
        auto block = make("PanTiltMoveReader");
        if (c.scales_known) {
            frame(*block, 2);
            ASSERT_EQ(counts(*block), (Counts{1, 1, 1}));
        }
        // The fault hits the next read whatever its cache, so the preceding frame decides the
        // target: without it the position read fails, with it the move read. It is armed only
        // after that frame, which would otherwise use it up.
        standin::fail_next(standin::Op::read, 1, c.error);
        // Sets the time and runs in two steps instead of calling frame(), so that only run()
        // stands inside the try block.
        block->set_input("frame_time_in", at(3, 0));
        if (c.message != nullptr) {
            try {
                block->run();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        } else {
            block->run();
        }
        EXPECT_EQ(counts(*block), c.expected);
        if (std::string(c.description) == "move EAGAIN") {
            EXPECT_FALSE(block->output<bool>("pt_move_out"));
            EXPECT_EQ(block->output<pt_pair>("pt_target_speed_out").pan, 0.0f);
        }
        EXPECT_TRUE(host_.logs().empty());
    }
}

TEST_F(PanTiltTest, AnEmptyOpticsCacheGivesANonFiniteRatio) {
    make_caches();
    position(3600, 3600, 1);
    move(true, 100, -50, 1);
    auto block = make("PanTiltMoveReader");
    frame(*block, 2);
    // The ratio is published although there is no optics record; non-zero speeds divided by a
    // field of view of 0 give infinities, which receivers have to expect. isinf() accepts both
    // signs, as the tilt speed is negative.
    EXPECT_EQ(counts(*block), (Counts{1, 1, 1}));
    const auto& ratio = block->output<pt_pair>("pt_target_speed_ratio_out");
    EXPECT_TRUE(std::isinf(ratio.pan));
    EXPECT_TRUE(std::isinf(ratio.tilt));
}

// Tests of PanTiltPositionReader, which needs just one cache and remembers the time of the record
// it published last. Its frame time arrives on "timestamp_in", not on "frame_time_in" as for the
// move reader, hence a frame() of its own.
class PanTiltPositionTest : public DatacacheBlockTest {
  protected:
    static void position(float pan, float tilt, std::int64_t s, std::int64_t us = 0,
                         int channel = 0) {
        auto r = zeroed<datacache_api_pos_compensated_type>();
        r.pan = pan;
        r.tilt = tilt;
        standin::write_record(channel, "pos_compensated", r, {s, us});
    }
    static void frame(vistrel_test::TestBlock& block, std::int64_t s, std::int32_t us = 0) {
        block.set_input("timestamp_in", at(s, us));
        block.run();
    }
};

TEST_F(PanTiltPositionTest, PublishesOncePerDistinctRecordTime) {
    standin::create_cache(0, "pos_compensated", 16, 16);
    position(10.5f, -3.25f, 10);
    position(11.0f, -3.0f, 11);
    auto block = make("PanTiltPositionReader");

    block->run();  // no frame yet: nothing read
    EXPECT_EQ(count_requests(standin::Op::read), 0u);

    frame(*block, 10, 500'000);
    // Frame times 10.5 s and 10.7 s differ, yet both lead to the record of second 10. The record's
    // time, not the frame's, decides whether there is something new.
    frame(*block, 10, 700'000);  // the same record
    ASSERT_EQ(block->publications("pt_position_out"), 1u);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").pan, 10.5f);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").tilt, -3.25f);

    frame(*block, 11, 200'000);
    ASSERT_EQ(block->publications("pt_position_out"), 2u);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").pan, 11.0f);

    // It reads on every run, also without a new frame time.
    block->run();
    // Three frames and the bare run make four reads; the run before the first frame made none. The
    // last read finds the record of second 11 again, so the publications stay at 2.
    EXPECT_EQ(count_requests(standin::Op::read), 4u);
    EXPECT_EQ(block->publications("pt_position_out"), 2u);

    const auto reads = requests_on("pos_compensated", standin::Op::read);
    EXPECT_EQ(reads[0].mode, DATACACHE_MODE_AT_TIME);
    EXPECT_EQ(reads[0].seconds, 10);
    EXPECT_EQ(reads[0].microseconds, 500'000);
}

TEST_F(PanTiltPositionTest, AFrameWithoutTimeReadsTheNewestRecord) {
    standin::create_cache(0, "pos_compensated", 16, 16);
    position(1.0f, 2.0f, 10);
    position(3.0f, 4.0f, 20);
    auto block = make("PanTiltPositionReader");
    // Unlike FovReader, which throws for a time of zero, this reader accepts it and takes the
    // record of second 20.
    frame(*block, 0, 0);
    const auto reads = requests_on("pos_compensated", standin::Op::read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].mode, DATACACHE_MODE_NEWEST);
    EXPECT_EQ(reads[0].seconds, 0);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").pan, 3.0f);
}

TEST_F(PanTiltPositionTest, ReadsAnyRecordSizeOnTheConfiguredChannel) {
    standin::create_cache(2, "pos_compensated", 24, 4);
    // Pan and tilt are the first two floats, at bytes 0 and 4. The 0xee filler would show in the
    // output if the reader took them from elsewhere in the larger record.
    std::vector<unsigned char> bytes(24, 0xee);
    const float pan = 7.5f;
    const float tilt = -1.5f;
    std::memcpy(bytes.data(), &pan, 4);
    std::memcpy(bytes.data() + 4, &tilt, 4);
    standin::write_record(2, "pos_compensated", bytes.data(), bytes.size(), {1, 0});
    Vistrel::BlockConfiguration config;
    config.set("channel", 2);
    auto block = make("PanTiltPositionReader", config);
    // The frame's time equals the record's, so a record written exactly at the time asked for is
    // found too.
    frame(*block, 1);
    ASSERT_EQ(block->publications("pt_position_out"), 1u);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").pan, 7.5f);
    EXPECT_EQ(block->output<pt_pair>("pt_position_out").tilt, -1.5f);
}

}  // namespace
}  // namespace dcblocks_test
