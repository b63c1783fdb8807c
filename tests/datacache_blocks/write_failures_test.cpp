// Both writers report a failed write on standard error and in one level-1 log entry, drop
// the record and write normally at the next activation.

#include <errno.h>

#include <functional>

#include "fixture.h"

namespace dcblocks_test {
namespace {

using WriteFailureTest = DatacacheBlockTest;

// Drives each writer block through one failing and one working activation for each errno in a
// table. The `feed` function of a row sets just the inputs its block needs, so the loop body is
// the same for all writers. Every combination starts with a reset cache, cleared logs and a new
// block, which lets the checks use absolute counts. Standard error is captured separately around
// each run.
struct Writer {
    const char* type;
    const char* cache;
    // The integer is the activation number. ExposureWriter turns it into times 10 s and 11 s;
    // MAEWriter has no time input and ignores it.
    std::function<void(vistrel_test::TestBlock&, int)> feed;
};

TEST_F(WriteFailureTest, IsReportedDroppedAndForgotten) {
    const Writer writers[] = {
        {"ExposureWriter", "sensor_data",
         [](vistrel_test::TestBlock& b, int i) {
             b.set_input("exposure_in", sensor_exposure{0.01f, {1.0f}});
             b.set_input("timestamp_in", at(10 + i, 0));
         }},
        {"MAEWriter", "mae_data",
         [](vistrel_test::TestBlock& b, int) { b.set_input("mae_compensation_status_in", true); }},
    };
    struct Failure {
        int error;
        const char* stderr_text;
    };
    const Failure failures[] = {
        {EAGAIN, "Temporary failed to write to datacache\n"},
        {EIO, "Failed to write to datacache: Input/output error\n"},
        {ENOSPC, "Failed to write to datacache: No space left on device\n"},
    };
    for (const Writer& w : writers) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(::testing::Message() << w.type << " errno " << f.error);
            standin::reset();
            host_.clear_logs();
            standin::enable_channel(0);
            auto block = make(w.type);

            standin::fail_next(standin::Op::write, 1, f.error);
            w.feed(*block, 0);
            ::testing::internal::CaptureStderr();
            // A failed write must not leave the run as an exception or a false result.
            EXPECT_TRUE(block->run());
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), f.stderr_text);
            EXPECT_TRUE(standin::records(0, w.cache).empty());
            // EAGAIN has its own wording on standard error but shares this log text. The total of
            // 1 on the next line rules out extra entries at other levels.
            EXPECT_EQ(host_.count_logs(1, "Failed to write to datacache"), 1u);
            EXPECT_EQ(host_.logs().size(), 1u);

            w.feed(*block, 1);
            ::testing::internal::CaptureStderr();
            block->run();
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            // One record, not two: the failed one was neither kept nor written again later.
            EXPECT_EQ(standin::records(0, w.cache).size(), 1u);
            EXPECT_EQ(host_.logs().size(), 1u);
        }
    }
}

}  // namespace
}  // namespace dcblocks_test
