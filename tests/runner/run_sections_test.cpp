// A section's fault at a frame: the run is asked to stop, the sections after it in that
// frame and every section in later frames are not called, and the first fault is the one
// the run reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "run_sections.h"

namespace Vistrel::runner {
namespace {

// Notes each frame it is given as "<key><index>" and throws at the frames it is told to.
class FakeSection : public Section {
  public:
    FakeSection(std::string key, std::set<std::uint64_t> faults, std::vector<std::string>& seen)
        : key_(std::move(key)), faults_(std::move(faults)), seen_(seen) {}

    void before_frame(const FrameInfo& frame, RunContext&) override {
        seen_.push_back(key_ + std::to_string(frame.index));
        if (faults_.count(frame.index) != 0) {
            throw std::runtime_error(key_ + " cannot go on");
        }
    }

  private:
    std::string key_;
    std::set<std::uint64_t> faults_;
    std::vector<std::string>& seen_;
};

struct Case {
    const char* name;
    // The frames at which each of the sections "a", "b", "c" (called in that order) throws.
    std::map<std::string, std::set<std::uint64_t>> faults;
    std::vector<std::string> seen;
    // The run's message, "" when it has none.
    std::string reported;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class RunSectionsTest : public testing::TestWithParam<Case> {};

TEST_P(RunSectionsTest, NoSectionSeesAFrameAfterTheFirstFault) {
    const Case& c = GetParam();
    std::vector<std::string> seen;
    Sections::Named named;
    for (const char* key : {"a", "b", "c"}) {
        const auto faults = c.faults.find(key);
        named.emplace_back(
            key,
            std::make_unique<FakeSection>(
                key, faults != c.faults.end() ? faults->second : std::set<std::uint64_t>{}, seen));
    }
    int stops = 0;
    Sections sections(std::move(named), [&stops] { ++stops; });
    RunContext context;
    // The loop goes on publishing a few frames after a stop is asked for.
    for (std::uint64_t index = 0; index < 6; ++index) {
        sections.before_frame(builtin::FrameTick{index, {10, 20}}, context);
    }

    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(stops, c.reported.empty() ? 0 : 1);
    std::string reported;
    try {
        sections.throw_frame_failure();
    } catch (const InputError& e) {
        reported = e.what();
    }
    EXPECT_EQ(reported, c.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunSectionsTest,
    testing::Values(
        Case{"None",
             {},
             {"a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3", "a4", "b4",
              "c4", "a5", "b5", "c5"},
             ""},
        // The one after it would throw in the same frame and later, the one before it later.
        Case{"Middle",
             {{"b", {2}}, {"c", {2, 3}}, {"a", {4}}},
             {"a0", "b0", "c0", "a1", "b1", "c1", "a2", "b2"},
             "section \"b\" at frame 2: b cannot go on"},
        Case{"FirstAtFirstFrame",
             {{"a", {0}}, {"b", {0}}, {"c", {1}}},
             {"a0"},
             "section \"a\" at frame 0: a cannot go on"},
        Case{"Last",
             {{"c", {1}}, {"a", {3}}, {"b", {5}}},
             {"a0", "b0", "c0", "a1", "b1", "c1"},
             "section \"c\" at frame 1: c cannot go on"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// Notes each frame as "<index>@<seconds>".
class TimedSection : public Section {
  public:
    explicit TimedSection(std::vector<std::string>& seen) : seen_(seen) {}

    void before_frame(const FrameInfo& frame, RunContext&) override {
        seen_.push_back(std::to_string(frame.index) + "@" + std::to_string(frame.seconds));
    }

  private:
    std::vector<std::string>& seen_;
};

// Each frame source counts its own frames: an index is given to the sections once, with the
// time of the first source to reach it, however the sources' frames interleave.
TEST(RunSectionsFramesTest, SeveralSourcesGiveEachIndexOnce) {
    std::vector<std::string> seen;
    Sections::Named named;
    named.emplace_back("a", std::make_unique<TimedSection>(seen));
    Sections sections(std::move(named), [] {});
    RunContext context;
    // (index, seconds): two sources, the second behind at first, then ahead.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> ticks{
        {0, 1}, {0, 2}, {1, 3}, {2, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {3, 9}, {5, 10}};
    for (const auto& [index, seconds] : ticks) {
        sections.before_frame(builtin::FrameTick{index, {seconds, 0}}, context);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0@1", "1@3", "2@4", "3@7", "4@8", "5@10"}));
}

}  // namespace
}  // namespace Vistrel::runner
