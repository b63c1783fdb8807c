/*
 * Checks that a schedule answers a frame with the items added for it, in the order they were
 * added. Entries go in out of frame order; the frames are then asked for forwards, twice over,
 * past the last entry and backwards, so an answer must not depend on earlier questions.
 */
#include "frame_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using Vistrel::runner::FrameSchedule;

std::vector<std::size_t> due(FrameSchedule& schedule, std::uint64_t frame) {
    const auto items = schedule.due(frame);
    return {items.begin(), items.end()};
}

TEST(FrameSchedule, GivesWhatIsDueInTheOrderAddedWhateverOrderFramesAreAskedIn) {
    FrameSchedule schedule;
    // Added out of frame order, two at frame 5, as a file may list them.
    const std::vector<std::pair<std::uint64_t, std::size_t>> entries{
        {5, 0}, {2, 1}, {5, 2}, {9, 3}, {0, 4}};
    for (const auto& [frame, item] : entries) {
        schedule.add(frame, item);
    }
    // Items 0 and 2 were added for frame 5 with item 1 for frame 2 between them, so {0, 2} is the
    // add order.
    const std::vector<std::pair<std::uint64_t, std::vector<std::size_t>>> asks{
        {0, {4}}, {1, {}},     {2, {1}}, {3, {}}, {5, {0, 2}}, {5, {0, 2}},  // asked twice
        {9, {3}}, {10, {}},                                                  // past the last
        {2, {1}}, {5, {0, 2}}, {0, {4}},                                     // back again
    };
    for (const auto& [frame, expected] : asks) {
        EXPECT_EQ(due(schedule, frame), expected) << "frame " << frame;
    }
    FrameSchedule empty;
    EXPECT_TRUE(due(empty, 0).empty());
}

}  // namespace
