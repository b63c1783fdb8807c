// ExposureWriter against the stand-in driver: the record it stores for a frame, when it
// writes, and what a failed write leaves behind.

#include <errno.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "exposure_writer.h"
#include "fixture.h"

namespace dcblocks_test {
namespace {

constexpr std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

class ExposureWriterTest : public DatacacheBlockTest {
  protected:
    // Channel 0 is the block's default. Its device has to exist before make(), or construction is
    // refused.
    ExposureWriterTest() { standin::enable_channel(0); }

    static sensor_exposure exposure(float time, std::vector<float> gains) {
        // The braces zero the fields that are not set here, so the block never sees indeterminate
        // values.
        sensor_exposure e{};
        e.exposure_time = time;
        e.gains = std::move(gains);
        return e;
    }
};

// A single block handles the whole table, so the cases also show that no result leaks into the
// next one.
TEST_F(ExposureWriterTest, StoresTheConvertedExposureUnderTheFrameTime) {
    struct Case {
        float exposure_time;
        float gain;
        std::int32_t gain_millidb;
        std::int32_t exposure_us;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values are scaled and then cut toward zero. 0.01f is about 0.0099999998, or 9999.9998
    // microseconds, which gives 9999. 5000 s would be 5,000,000,000 microseconds, above
    // 2147483647, so it is held at int_max. Not-a-number becomes 0.
    const Case cases[] = {
        {0.015625f, 1.0f, 0, 15625},
        {0.01f, 1.0f, 0, 9999},  // the float nearest 0.01 lies below it
        {1.0f / 30.0f, 1.0f, 0, 33333},
        {0.5f, 2.0f, 6020, 500000},
        {0.5f, 0.5f, -6020, 500000},
        {0.5f, 0.0f, int_min, 500000},  // log10(0) is minus infinity
        {0.5f, -1.0f, 0, 500000},       // log10 of a negative gain is not a number
        {0.5f, nan, 0, 500000},
        {0.5f, inf, int_max, 500000},
        {0.5f, 10.0f, 20000, 500000},
        {5000.0f, 1.0f, 0, int_max},
        {-5000.0f, 1.0f, 0, int_min},
        {nan, 1.0f, 0, 0},
        {0.0f, 1.0f, 0, 0},
    };
    auto block = make("ExposureWriter");
    std::vector<standin::Request> creates;
    for (const auto& r : standin::requests()) {
        if (r.op == standin::Op::create) {
            creates.push_back(r);
        }
    }
    // Just one create request is expected for the block, and its name, record size and capacity
    // are then checked.
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].name, "sensor_data");
    EXPECT_EQ(creates[0].record_size, sizeof(datacache_api_sensor_data_type));
    EXPECT_EQ(creates[0].capacity, 256u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::Message()
                     << "case " << i << ": " << c.exposure_time << " s, gain " << c.gain);
        block->set_input("exposure_in", exposure(c.exposure_time, {c.gain}));
        // The microseconds differ by case, so the time check below proves that the last record
        // belongs to this run.
        block->set_input("timestamp_in", at(12, 345'678 + static_cast<std::int32_t>(i)));
        block->run();
        const auto stored = standin::records(0, "sensor_data");
        ASSERT_EQ(stored.size(), i + 1);
        const auto record = as<datacache_api_sensor_data_type>(stored.back());
        EXPECT_EQ(record.gain_millidb, c.gain_millidb);
        EXPECT_EQ(record.reserved1, -1);
        EXPECT_EQ(record.reserved2, -1);
        EXPECT_EQ(record.exposure_us, c.exposure_us);
        EXPECT_EQ(stored.back().time.seconds, 12);
        EXPECT_EQ(stored.back().time.microseconds, 345'678 + static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(host_.logs().empty());
}

// The conversion of a gain is kept while the gain holds: a fresh block whose first gain is
// zero, and gains that repeat and come back, give what a lone frame of each gives.
TEST_F(ExposureWriterTest, ConvertsRepeatedGainsAsLoneOnes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The list targets a kept conversion. A leading zero would expose a stored gain that starts at
    // 0 with result 0 instead of int_min. NaN never compares equal to itself, and -0.0f equals
    // 0.0f, yet both must still convert correctly.
    const float gains[] = {0.0f, 0.0f, nan, nan, 2.0f, 2.0f, -0.0f, 0.5f, 2.0f, 0.0f};
    const std::int32_t expected[] = {int_min, int_min, 0,     0,    6020,
                                     6020,    int_min, -6020, 6020, int_min};
    auto block = make("ExposureWriter");
    for (std::size_t i = 0; i < std::size(gains); ++i) {
        block->set_input("exposure_in", exposure(0.5f, {gains[i]}));
        block->set_input("timestamp_in", at(12, static_cast<std::int32_t>(i)));
        block->run();
        const auto stored = standin::records(0, "sensor_data");
        ASSERT_EQ(stored.size(), i + 1);
        EXPECT_EQ(as<datacache_api_sensor_data_type>(stored.back()).gain_millidb, expected[i])
            << "frame " << i << ", gain " << gains[i];
    }
}

// Casting a double outside the int32 range is undefined in C++, so the limits have to be applied
// before the cast. The cases step across both ends: 2147483646.9 is cut to 2147483646, while
// 2147483647.5 is held at int_max.
TEST_F(ExposureWriterTest, SaturatesTowardZero) {
    struct Case {
        double value;
        std::int32_t expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {9999.9999, 9999},
        {-6020.6, -6020},
        {2147483646.9, 2147483646},
        {2147483647.0, int_max},
        {2147483647.5, int_max},
        {1e300, int_max},
        {-2147483648.0, int_min},
        {-2147483648.9, int_min},
        {-1e300, int_min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::infinity(), int_min},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExposureWriter::saturate_to_int32(c.value), c.expected) << c.value;
    }
}

// A run uses up the newness of its inputs even when it writes nothing, so an exposure seen without
// a timestamp is not paired with a later one.
TEST_F(ExposureWriterTest, WritesOnlyWhenBothInputsAreNew) {
    auto block = make("ExposureWriter");
    block->set_input("exposure_in", exposure(0.01f, {1.0f}));
    block->run();
    EXPECT_TRUE(standin::records(0, "sensor_data").empty());

    block->set_input("timestamp_in", at(1, 0));
    block->run();  // the exposure is no longer new
    EXPECT_TRUE(standin::records(0, "sensor_data").empty());

    block->set_input("timestamp_in", at(2, 0));
    block->set_input("exposure_in", exposure(0.01f, {1.0f}));
    block->run();
    ASSERT_EQ(standin::records(0, "sensor_data").size(), 1u);

    block->run();  // nothing new
    EXPECT_EQ(standin::records(0, "sensor_data").size(), 1u);
    // Counts requests rather than records, so a write that was attempted and failed would show up
    // too.
    EXPECT_EQ(count_requests(standin::Op::write), 1u);
}

TEST_F(ExposureWriterTest, TakesTheFirstGainAndWarnsAboutTheOthers) {
    auto block = make("ExposureWriter");
    // The other gains would be stored as -6020 and 12041, so 6020 below can only come from the
    // first.
    block->set_input("exposure_in", exposure(0.01f, {2.0f, 0.5f, 4.0f}));
    block->set_input("timestamp_in", at(3, 0));
    ::testing::internal::CaptureStderr();
    // Capturing starts after the inputs are set, so the warning compared below comes from the run
    // itself.
    block->run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "read_scalar: reading container of size 3\n");
    const auto stored = standin::records(0, "sensor_data");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(as<datacache_api_sensor_data_type>(stored[0]).gain_millidb, 6020);
}

TEST_F(ExposureWriterTest, AnEmptyGainVectorLeavesProcessAndWritesNothing) {
    auto block = make("ExposureWriter");
    block->set_input("exposure_in", exposure(0.01f, {}));
    block->set_input("timestamp_in", at(3, 0));
    // The exception passes out through run() to the caller. The zero write requests below show
    // that the gain is read before the driver is asked to store anything.
    EXPECT_THROW(block->run(), std::out_of_range);
    EXPECT_TRUE(standin::records(0, "sensor_data").empty());
    EXPECT_EQ(count_requests(standin::Op::write), 0u);
}

}  // namespace
}  // namespace dcblocks_test
