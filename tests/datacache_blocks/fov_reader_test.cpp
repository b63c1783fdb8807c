// FovReader against the stand-in driver: reads at the frame's time only, publishing a field
// of view once per record.

#include <errno.h>

#include <stdexcept>

#include "fixture.h"
#include "fov_reader.h"

namespace dcblocks_test {
namespace {

// Adds a writer of optics records on channel 0. A test writes its records, makes the block, sets
// "timestamp_in" and judges the run by the request log and the publications of "fov_out".
class FovReaderTest : public DatacacheBlockTest {
  protected:
    static void optics(float h, float v, std::int64_t s, std::int64_t us = 0) {
        auto r = zeroed<datacache_api_optics_type>();
        r.horizontal_fov = h;
        r.vertical_fov = v;
        standin::write_record(0, "optics", r, {s, us});
    }
};

TEST_F(FovReaderTest, AFrameNeedsAValidTime) {
    struct Case {
        std::int64_t seconds;
        std::int32_t microseconds;
        bool valid;
    };
    // One positive field is enough for a valid time: {-3, 2} passes because of its 2 microseconds,
    // while {-1, 0} and {0, -1} are refused.
    const Case cases[] = {
        {0, 0, false}, {0, 1, true}, {1, 0, true}, {-1, 0, false}, {0, -1, false}, {-3, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seconds << " s " << c.microseconds << " us");
        // The base class resets the driver once per test, not per loop pass, so each case clears
        // it before creating the cache again.
        standin::reset();
        standin::create_cache(0, "optics", 20, 4);
        optics(60.0f, 34.0f, -10, 0);  // before every time asked for
        auto block = make("FovReader");
        // Taken after the block is made, so requests from its construction are not counted against
        // the run.
        const std::size_t since = mark();
        block->set_input("timestamp_in", at(c.seconds, c.microseconds));
        if (!c.valid) {
            try {
                block->run();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Must set a valid timestamp");
            }
            EXPECT_EQ(requests_since(since), 0u);
            EXPECT_EQ(block->publications("fov_out"), 0u);
            continue;
        }
        block->run();
        const auto reads = requests_on("optics", standin::Op::read, since);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].mode, DATACACHE_MODE_AT_TIME);
        EXPECT_EQ(reads[0].seconds, c.seconds);
        EXPECT_EQ(reads[0].microseconds, c.microseconds);
        EXPECT_EQ(block->publications("fov_out"), 1u);
    }
}

TEST_F(FovReaderTest, TheFirstRecordIsPublishedEvenWhenItEqualsTheDefault) {
    standin::create_cache(0, "optics", 20, 4);
    // Both values are 0, so a reader that only compared them with a zeroed field of view would
    // stay silent here.
    optics(0.0f, 0.0f, 5);
    auto block = make("FovReader");
    block->set_input("timestamp_in", at(6, 0));
    block->run();
    EXPECT_EQ(block->publications("fov_out"), 1u);
}

TEST_F(FovReaderTest, AcceptsACacheOfAnotherRecordSize) {
    // The other tests use 20 bytes. Here 8 just holds the two floats, while 12 and 32 leave a tail
    // of 0x7f bytes that must not reach the output.
    for (std::uint32_t size : {8u, 12u, 32u}) {
        SCOPED_TRACE(size);
        standin::reset();
        standin::create_cache(3, "optics", size, 4);
        std::vector<unsigned char> bytes(size, 0x7f);
        const float fov[2] = {71.25f, 40.5f};
        std::memcpy(bytes.data(), fov, sizeof(fov));
        standin::write_record(3, "optics", bytes.data(), bytes.size(), {2, 0});
        Vistrel::BlockConfiguration config;
        config.set("channel", 3);
        auto block = make("FovReader", config);
        block->set_input("timestamp_in", at(2, 1));
        block->run();
        ASSERT_EQ(block->publications("fov_out"), 1u);
        EXPECT_EQ(block->output<fov_type>("fov_out").horizontal, 71.25f);
        EXPECT_EQ(block->output<fov_type>("fov_out").vertical, 40.5f);
    }
}

}  // namespace
}  // namespace dcblocks_test
