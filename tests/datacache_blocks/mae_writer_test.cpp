// MAEWriter against the stand-in driver: one record per new value, always with time zero.

#include <cstring>

#include "fixture.h"
#include "mae_writer.h"

namespace dcblocks_test {
namespace {

using MAEWriterTest = DatacacheBlockTest;

TEST_F(MAEWriterTest, WritesEveryNewValueWithTimeZero) {
    standin::enable_channel(0);
    auto block = make("MAEWriter");
    ASSERT_TRUE(standin::cache_exists(0, "mae_data"));

    block->run();  // no value yet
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
    for (const auto& r : requests_on("mae_data", standin::Op::write)) {
        EXPECT_EQ(r.seconds, 0);
        EXPECT_EQ(r.microseconds, 0);
    }
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(MAEWriterTest, CreatesItsCacheOnTheConfiguredChannel) {
    standin::enable_channel(4);
    Vistrel::BlockConfiguration config;
    config.set("channel", 4);
    auto block = make("MAEWriter", config);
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
