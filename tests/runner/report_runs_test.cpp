// The run durations the report keeps of a long run: every run until there are too many, then
// the shortest and the longest of each bucket of frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "report.h"

namespace Vistrel::runner {
namespace {

TEST(ReportRunsTest, AShortRunKeepsEveryRun) {
    Report::RunSeries runs;
    for (int frame = 0; frame < 1000; ++frame) {
        runs.add(frame, 10.0 + frame % 7);
    }
    EXPECT_EQ(runs.bucket, 0.0);
    ASSERT_EQ(runs.frames.size(), 1000u);
    EXPECT_EQ(runs.ticks[999], 10.0 + 999 % 7);
}

TEST(ReportRunsTest, ALongRunKeepsTheExtremesOfEachBucketInFrameOrder) {
    Report::RunSeries runs;
    std::vector<double> all;
    constexpr int kFrames = 300'000;
    for (int frame = 0; frame < kFrames; ++frame) {
        // Two runs a frame, one spike and one dip that must survive.
        const double a = 100.0 + (frame * 37 % 101);
        const double b = frame == 123'457 ? 9'999.0 : frame == 222'222 ? 1.0 : 150.0;
        runs.add(frame, a);
        runs.add(frame, b);
        all.push_back(a);
        all.push_back(b);
    }
    ASSERT_GT(runs.bucket, 1.0);
    ASSERT_EQ(runs.frames.size(), runs.ticks.size());
    EXPECT_LE(runs.frames.size(), 16u * 1024u);
    EXPECT_TRUE(std::is_sorted(runs.frames.begin(), runs.frames.end()));
    EXPECT_EQ(*std::max_element(runs.ticks.begin(), runs.ticks.end()), 9'999.0);
    EXPECT_EQ(*std::min_element(runs.ticks.begin(), runs.ticks.end()), 1.0);
    // Each kept pair is the shortest and longest run of its bucket.
    for (std::size_t k = 0; k + 1 < runs.frames.size(); k += 2) {
        const double bucket = std::floor(runs.frames[k] / runs.bucket);
        ASSERT_EQ(bucket, std::floor(runs.frames[k + 1] / runs.bucket)) << k;
        const auto first = static_cast<std::size_t>(bucket * runs.bucket) * 2;
        const auto last = std::min<std::size_t>(
            static_cast<std::size_t>((bucket + 1) * runs.bucket) * 2, all.size());
        const auto [low, high] = std::minmax_element(all.begin() + static_cast<long>(first),
                                                     all.begin() + static_cast<long>(last));
        EXPECT_EQ(std::min(runs.ticks[k], runs.ticks[k + 1]), *low) << "bucket " << bucket;
        EXPECT_EQ(std::max(runs.ticks[k], runs.ticks[k + 1]), *high) << "bucket " << bucket;
    }
}

}  // namespace
}  // namespace Vistrel::runner
