// What FovReader and PanTiltPositionReader share: one publication per distinct record
// time, the zero record after EAGAIN, and other read failures leaving process().

#include <errno.h>

#include <stdexcept>

#include "fixture.h"
#include "pan_tilt_readers.h"

namespace dcblocks_test {
namespace {

using TimedReaderTest = DatacacheBlockTest;

// Runs the same two scenarios over a table of reader blocks, so a rule checked for one holds for
// the other. Each row gives the block type, its cache, the record size and the output port. A
// scenario creates the cache and writes timed records before it builds the block, then sets
// `timestamp_in` and runs once per frame. Results are judged by the running publication count
// together with the last output value. Read errors are armed just before the run they must hit.
struct Reader {
    const char* type;
    const char* cache;
    std::uint32_t record_size;
    const char* output;
};

const Reader readers[] = {
    {"FovReader", "optics", 20, "fov_out"},
    {"PanTiltPositionReader", "pos_compensated", 16, "pt_position_out"},
};

// Both outputs are a pair of floats, as are the first 8 bytes of both records.
void write_pair(const Reader& r, float a, float b, std::int64_t seconds) {
    // Bytes after the two floats stay zero: 12 of 20 for FovReader, 8 of 16 for the other reader.
    std::vector<unsigned char> bytes(r.record_size, 0);
    std::memcpy(bytes.data(), &a, 4);
    std::memcpy(bytes.data() + 4, &b, 4);
    standin::write_record(0, r.cache, bytes.data(), bytes.size(), {seconds, 0});
}

pt_pair output(const vistrel_test::TestBlock& block, const Reader& r) {
    return block.output<pt_pair>(r.output);
}

TEST_F(TimedReaderTest, PublishesOncePerRecordAndZeroWhenNothingIsDelivered) {
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.type);
        standin::reset();
        host_.clear_logs();
        standin::create_cache(0, r.cache, r.record_size, 8);
        write_pair(r, 50.0f, 28.0f, 10);
        write_pair(r, 52.0f, 29.0f, 20);
        auto block = make(r.type);
        const auto frame = [&](std::int64_t s, std::int32_t us) {
            block->set_input("timestamp_in", at(s, us));
            block->run();
        };

        // The record chosen is the latest one not after the frame time, so 10 s + 1 us and 15 s
        // both give the record of time 10, and 20 s exactly gives the next one.
        frame(10, 1);
        frame(15, 0);  // the same record
        ASSERT_EQ(block->publications(r.output), 1u);
        EXPECT_EQ(output(*block, r).pan, 50.0f);
        EXPECT_EQ(output(*block, r).tilt, 28.0f);

        frame(20, 0);
        ASSERT_EQ(block->publications(r.output), 2u);
        EXPECT_EQ(output(*block, r).pan, 52.0f);

        // Nothing for that time: the zero record once, then silence.
        standin::fail_next(standin::Op::read, 2, EAGAIN);
        // The two armed failures are used up by frames 21 and 22, one read each. The first changes
        // the output to zeros and counts as publication 3; the second finds the zero record
        // already out and adds nothing.
        frame(21, 0);
        ASSERT_EQ(block->publications(r.output), 3u);
        EXPECT_EQ(output(*block, r).pan, 0.0f);
        EXPECT_EQ(output(*block, r).tilt, 0.0f);
        frame(22, 0);
        EXPECT_EQ(block->publications(r.output), 3u);

        // Publishing is decided against what was last published, not against all records seen. The
        // zero record came in between, so time 20 counts as new.
        frame(23, 0);  // the record of time 20 again
        EXPECT_EQ(block->publications(r.output), 4u);
        EXPECT_EQ(output(*block, r).pan, 52.0f);
        EXPECT_TRUE(host_.logs().empty());
    }
}

TEST_F(TimedReaderTest, AReadFailureLeavesProcessAndPublishesNothing) {
    struct Failure {
        int error;
        const char* message;
    };
    // The text after the colon is the system's message for the errno, so each row must pair the
    // two correctly.
    const Failure failures[] = {
        {EIO, "Failed to read chunk from datacache: Input/output error"},
        {EINVAL, "Failed to read chunk from datacache: Invalid argument"},
    };
    for (const Reader& r : readers) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(::testing::Message() << r.type << " errno " << f.error);
            standin::reset();
            standin::create_cache(0, r.cache, r.record_size, 8);
            write_pair(r, 50.0f, 28.0f, 10);
            auto block = make(r.type);
            block->set_input("timestamp_in", at(10, 0));
            block->run();
            ASSERT_EQ(block->publications(r.output), 1u);

            // The new record is in place before the failing run, so the retry below has something
            // different from 50 to publish.
            write_pair(r, 51.0f, 27.0f, 11);
            standin::fail_next(standin::Op::read, 1, f.error);
            block->set_input("timestamp_in", at(11, 0));
            try {
                block->run();
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), f.message);
            }
            EXPECT_EQ(block->publications(r.output), 1u);
            EXPECT_EQ(output(*block, r).pan, 50.0f);

            // The input is not set again and still holds 11 s. If the failed run had already
            // marked that record as published, the count would stay at 1 here.
            block->run();  // the next run reads again
            EXPECT_EQ(block->publications(r.output), 2u);
            EXPECT_EQ(output(*block, r).pan, 51.0f);
        }
    }
}

}  // namespace
}  // namespace dcblocks_test
