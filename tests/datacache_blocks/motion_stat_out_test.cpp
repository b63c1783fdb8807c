// MotionStatOut against the stand-in driver: sequential runs of at most 256 records, the
// published elements, and the inert block without a cache.

#include <errno.h>

#include <limits>

#include "fixture.h"
#include "motion_stat_out.h"

namespace dcblocks_test {
namespace {

class MotionStatOutTest : public DatacacheBlockTest {
  protected:
    static void write(std::int64_t seconds, std::int64_t microseconds, std::int16_t a,
                      std::int16_t b, std::int16_t c) {
        // Three 16-bit values give the 6 bytes that each test passes to create_cache as the record
        // size.
        motion_stat_datacache_type record{{a, b, c}};
        standin::write_record(0, "motion_stat", record, {seconds, microseconds});
    }
};

TEST_F(MotionStatOutTest, PublishesEveryNewRecordWithItsTimeAndValues) {
    standin::create_cache(0, "motion_stat", 6, 1024);
    auto block = make("MotionStatOut");
    write(1'700'000'000, 999'999, -1, 0, 32767);
    // The two records cover both ends of the 16-bit range and the step from the last microsecond
    // of one second to the start of the next.
    write(1'700'000'001, 0, std::numeric_limits<std::int16_t>::min(), 7, -300);

    // Taken after construction, so only the requests of this one run are looked at.
    const std::size_t since = mark();
    block->fire_fd("datacache_fdport");
    block->run();

    const auto reads = requests_on("motion_stat", standin::Op::read_chunk, since);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].mode, DATACACHE_MODE_SEQUENTIAL);
    EXPECT_EQ(reads[0].before, 0u);
    // The block asks for up to 256 records although two are waiting; the published count must come
    // from what was delivered, not from this limit.
    EXPECT_EQ(reads[0].after, 256u);

    ASSERT_EQ(block->publications("motion_stat_out"), 1u);
    const auto& out = block->output<motion_stat>("motion_stat_out");
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(out.elements[0].seconds, 1'700'000'000);
    EXPECT_EQ(out.elements[0].microseconds, 999'999);
    EXPECT_EQ(out.elements[0].values[0], -1);
    EXPECT_EQ(out.elements[0].values[1], 0);
    EXPECT_EQ(out.elements[0].values[2], 32767);
    EXPECT_EQ(out.elements[1].seconds, 1'700'000'001);
    EXPECT_EQ(out.elements[1].microseconds, 0);
    EXPECT_EQ(out.elements[1].values[0], -32768);
    EXPECT_EQ(out.elements[1].values[1], 7);
    EXPECT_EQ(out.elements[1].values[2], -300);
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(MotionStatOutTest, PublishesAtMost256RecordsPerActivationThenTheRest) {
    standin::create_cache(0, "motion_stat", 6, 1024);
    auto block = make("MotionStatOut");
    // Seconds, microseconds and the first value all follow the index, so a skipped, repeated or
    // reordered record shows up: record 299 has 399 s and 299 microseconds.
    for (int i = 0; i < 300; ++i) {
        write(100 + i, i, static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i), 1);
    }

    block->fire_fd("datacache_fdport");
    block->run();
    {
        // The inner scope ends this reference before the next run publishes again.
        const auto& out = block->output<motion_stat>("motion_stat_out");
        ASSERT_EQ(out.count, 256u);
        for (std::uint32_t i = 0; i < out.count; ++i) {
            ASSERT_EQ(out.elements[i].seconds, 100 + i) << i;
            ASSERT_EQ(out.elements[i].values[0], static_cast<std::int16_t>(i)) << i;
        }
    }

    block->fire_fd("datacache_fdport");
    block->run();
    const auto& rest = block->output<motion_stat>("motion_stat_out");
    // 300 - 256 = 44 records are left. The first of them is record 256, written at 100 + 256 = 356
    // s.
    ASSERT_EQ(rest.count, 44u);
    EXPECT_EQ(rest.elements[0].seconds, 356);
    EXPECT_EQ(rest.elements[43].seconds, 399);
    EXPECT_EQ(rest.elements[43].microseconds, 299);
}

// A driver that reports more records than it delivered: the surplus entries read as zero,
// not as what an earlier run left in the reader's buffers.
TEST_F(MotionStatOutTest, EntriesADriverReportsButDidNotDeliverAreZero) {
    standin::create_cache(0, "motion_stat", 6, 16);
    auto block = make("MotionStatOut");
    write(10, 1, 1, 2, 3);
    write(11, 2, 4, 5, 6);
    write(12, 3, 7, 8, 9);
    block->fire_fd("datacache_fdport");
    block->run();
    ASSERT_EQ(block->output<motion_stat>("motion_stat_out").count, 3u);

    write(20, 4, -1, -2, -3);
    // One new record is waiting, but the next chunk read will claim 3.
    standin::misreport_next_chunk(0, 3);
    block->fire_fd("datacache_fdport");
    block->run();
    ASSERT_EQ(block->publications("motion_stat_out"), 2u);
    const auto& out = block->output<motion_stat>("motion_stat_out");
    ASSERT_EQ(out.count, 3u);
    EXPECT_EQ(out.elements[0].seconds, 20);
    EXPECT_EQ(out.elements[0].microseconds, 4);
    EXPECT_EQ(out.elements[0].values[0], -1);
    EXPECT_EQ(out.elements[0].values[2], -3);
    // Buffers left over from the first run would show here as 11 s with 4, 5, 6 and 12 s with 7,
    // 8, 9.
    for (std::uint32_t i = 1; i < 3; ++i) {
        EXPECT_EQ(out.elements[i].seconds, 0) << i;
        EXPECT_EQ(out.elements[i].microseconds, 0) << i;
        for (int v = 0; v < 3; ++v) {
            EXPECT_EQ(out.elements[i].values[v], 0) << i << " " << v;
        }
    }
}

TEST_F(MotionStatOutTest, RunsWhenTheDeviceBecomesReadable) {
    standin::create_cache(0, "motion_stat", 6, 16);
    auto block = make("MotionStatOut");
    // Lets the host go idle first, which shows that being built alone publishes nothing; the
    // publication awaited below is then due to the write.
    host_.settle();
    EXPECT_EQ(block->publications("motion_stat_out"), 0u);

    write(5, 6, 1, 2, 3);
    ASSERT_TRUE(host_.run_until([&] { return block->publications("motion_stat_out") > 0; }));
    EXPECT_EQ(block->output<motion_stat>("motion_stat_out").count, 1u);
}

// An EAGAIN run is an empty one; any other failure leaves process() and publishes nothing,
// leaving the last record intact.
TEST_F(MotionStatOutTest, ReadFailures) {
    struct Case {
        int error;
        // True when the failed read still counts as a run and publishes zero elements.
        bool publishes_empty;
        const char* message;
    };
    const Case cases[] = {
        {EAGAIN, true, nullptr},
        {EIO, false, "Failed to read chunk from datacache: Input/output error"},
        {EBADF, false, "Failed to read chunk from datacache: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        standin::reset();
        host_.clear_logs();
        standin::create_cache(0, "motion_stat", 6, 16);
        auto block = make("MotionStatOut");
        // This first good run gives the output known content, 9 s and a last value of 6, to
        // compare with after the failure.
        write(9, 10, 4, 5, 6);
        block->fire_fd("datacache_fdport");
        block->run();
        ASSERT_EQ(block->output<motion_stat>("motion_stat_out").count, 1u);

        write(11, 12, 7, 8, 9);
        // Armed after the first run, so it hits the second read and is used up by it; the third
        // run reads normally.
        standin::fail_next(standin::Op::read_chunk, 1, c.error);
        block->fire_fd("datacache_fdport");
        if (c.message == nullptr) {
            block->run();
            // The empty run is a publication of its own: the total rises to 2 and the earlier
            // element is replaced by a count of 0.
            EXPECT_EQ(block->publications("motion_stat_out"), 2u);
            EXPECT_EQ(block->output<motion_stat>("motion_stat_out").count, 0u);
        } else {
            try {
                block->run();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            // The total stays at 1 because the exception left before anything was published.
            EXPECT_EQ(block->publications("motion_stat_out"), 1u);
            const auto& kept = block->output<motion_stat>("motion_stat_out");
            ASSERT_EQ(kept.count, 1u);
            EXPECT_EQ(kept.elements[0].seconds, 9);
            EXPECT_EQ(kept.elements[0].values[2], 6);
        }
        EXPECT_TRUE(host_.logs().empty());

        // The record that was not delivered comes with the next run.
        block->fire_fd("datacache_fdport");
        block->run();
        const auto& next = block->output<motion_stat>("motion_stat_out");
        // A failed read does not move the reader on: the record of 11 s is still delivered, and a
        // count of 1 shows that the one of 9 s is not repeated.
        ASSERT_EQ(next.count, 1u);
        EXPECT_EQ(next.elements[0].seconds, 11);
    }
}

}  // namespace
}  // namespace dcblocks_test
