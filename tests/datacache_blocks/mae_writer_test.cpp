// MAEWriter against the stand-in driver: one record per new value, always with time zero.

#include <cstring>

#include "fixture.h"
#include "mae_writer.h"

namespace dcblocks_test {
namespace {

using MAEWriterTest = DatacacheBlockTest;

TEST_F(MAEWriterTest, WritesEveryNewValueWithTimeZero) {
    standin::enable_channel(0);
    // The block creates its cache while it is being made, as the check below shows, so the channel
    // has to be enabled first.
    auto block = make("MAEWriter");
    ASSERT_TRUE(standin::cache_exists(0, "mae_data"));

    block->run();  // no value yet
    // The repeated true matters: a record is due for each value set, not for each change, which
    // gives three records here instead of two.
    for (bool value : {true, true, false}) {
        block->set_input("mae_compensation_status_in", value);
        block->run();
    }
    block->run();  // nothing new

    const auto stored = standin::records(0, "mae_data");
    ASSERT_EQ(stored.size(), 3u);
    const std::uint8_t expected[] = {1, 1, 0};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(as<datacache_api_mae_type>(stored[i]).status, expected[i]) << i;
        EXPECT_EQ(stored[i].time, (datacache_driver::timeval{0, 0})) << i;
    }
    // Checks the time as it was sent in the write requests, besides the time found on the stored
    // records above.
    for (const auto& r : requests_on("mae_data", standin::Op::write)) {
        EXPECT_EQ(r.seconds, 0);
        EXPECT_EQ(r.microseconds, 0);
    }
    EXPECT_TRUE(host_.logs().empty());
}

// A producer's bool is read as a byte: anything but 0 is stored as 1.
TEST_F(MAEWriterTest, AnyNonZeroByteIsStoredAsOne) {
    for (const auto& [byte, stored] :
         {std::pair<std::uint8_t, std::uint8_t>{0, 0}, {1, 1}, {2, 1}, {0x80, 1}, {0xff, 1}}) {
        SCOPED_TRACE(static_cast<int>(byte));
        standin::reset();
        standin::enable_channel(0);
        auto block = make("MAEWriter");
        block->set_input("mae_compensation_status_in", byte);
        block->run();
        const auto records = standin::records(0, "mae_data");
        ASSERT_EQ(records.size(), 1u);
        // Comparing the whole byte vector also fixes the record size at one byte; the braces build
        // a vector of one element, not one of that length.
        EXPECT_EQ(records[0].bytes, std::vector<unsigned char>{stored});
    }
}

TEST_F(MAEWriterTest, CreatesItsCacheOnTheConfiguredChannel) {
    standin::enable_channel(4);
    Vistrel::BlockConfiguration config;
    config.set("channel", 4);
    auto block = make("MAEWriter", config);
    // Filtering the whole log by operation, not by cache name, means that a second cache created
    // under another name would fail the count too.
    std::vector<standin::Request> creates;
    for (const auto& r : standin::requests()) {
        if (r.op == standin::Op::create) {
            creates.push_back(r);
        }
    }
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].name, "mae_data");
    EXPECT_EQ(creates[0].channel, 4);
    EXPECT_EQ(creates[0].record_size, 1u);
    EXPECT_EQ(creates[0].capacity, 256u);
    block->set_input("mae_compensation_status_in", true);
    block->run();
    EXPECT_EQ(standin::records(4, "mae_data").size(), 1u);
}

}  // namespace
}  // namespace dcblocks_test
