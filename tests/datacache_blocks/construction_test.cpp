// What each block does when its cache cannot be opened, created or registered: the writers
// and the timed readers are refused with the error's message; MotionStatOut and the parts of
// PanTiltMoveReader are built without the cache and stay silent. Either way nothing stays
// open.

#include <errno.h>

#include <optional>
#include <stdexcept>

#include "fixture.h"

namespace dcblocks_test {
namespace {

using ConstructionTest = DatacacheBlockTest;

struct Fault {
    standin::Op op;
    int error;
};

// Expects make() to throw a std::runtime_error with exactly the row's text. Open and details
// failures carry the errno text, while create and register failures name the cache alone, so EIO
// and EAGAIN give the same message there.
TEST_F(ConstructionTest, BlocksThatNeedTheirCacheAreRefused) {
    struct Case {
        const char* type;
        std::optional<int> channel;
        bool device;                      // /dev/datacache<channel> exists
        std::uint32_t cache_record_size;  // 0: the cache does not exist
        std::optional<Fault> fault;
        const char* message;
    };
    const char* const no_node = "Couldn't open datacache device '/dev/datacache0': ";
    // These strings are named locals because the rows keep bare c_str() pointers; a temporary
    // would be gone before the loop compares the message.
    const std::string enoent = std::string(no_node) + "No such file or directory";
    const std::string eacces = std::string(no_node) + "Permission denied";
    const std::string eagain = std::string(no_node) + "Resource temporarily unavailable";
    // The writers create their cache and the readers register an existing one, so a missing cache
    // is an error for the readers alone. A writer row with a non-zero size first puts a cache of
    // that name in place, with records of 8 or 2 bytes, and expects the create to be refused. The
    // reader rows with a fault use 20 bytes for FovReader and 16 for PanTiltPositionReader, so
    // that the fault is the one thing wrong.
    const Case cases[] = {
        {"ExposureWriter", {}, false, 0, {}, enoent.c_str()},
        {"ExposureWriter",
         12,
         false,
         0,
         {},
         "Couldn't open datacache device '/dev/datacache12': No such file or directory"},
        {"ExposureWriter", {}, true, 0, Fault{standin::Op::open, EACCES}, eacces.c_str()},
        {"ExposureWriter", {}, true, 0, Fault{standin::Op::open, EAGAIN}, eagain.c_str()},
        {"ExposureWriter",
         {},
         true,
         0,
         Fault{standin::Op::create, EIO},
         "Couldn't create datacache with name 'sensor_data'"},
        {"ExposureWriter",
         {},
         true,
         0,
         Fault{standin::Op::create, EAGAIN},
         "Couldn't create datacache with name 'sensor_data'"},
        {"ExposureWriter", {}, true, 8, {}, "Couldn't create datacache with name 'sensor_data'"},
        {"MAEWriter", {}, false, 0, {}, enoent.c_str()},
        {"MAEWriter", {}, true, 0, Fault{standin::Op::open, EAGAIN}, eagain.c_str()},
        {"MAEWriter",
         {},
         true,
         0,
         Fault{standin::Op::create, EIO},
         "Couldn't create datacache with name 'mae_data'"},
        {"MAEWriter",
         {},
         true,
         0,
         Fault{standin::Op::create, EAGAIN},
         "Couldn't create datacache with name 'mae_data'"},
        {"MAEWriter", {}, true, 2, {}, "Couldn't create datacache with name 'mae_data'"},
        {"FovReader", {}, false, 0, {}, enoent.c_str()},
        {"FovReader", {}, true, 20, Fault{standin::Op::open, EACCES}, eacces.c_str()},
        {"FovReader",
         5,
         false,
         0,
         {},
         "Couldn't open datacache device '/dev/datacache5': No such file or directory"},
        {"FovReader", {}, true, 0, {}, "Couldn't register datacache with name 'optics'"},
        {"FovReader",
         {},
         true,
         20,
         Fault{standin::Op::register_cache, EIO},
         "Couldn't register datacache with name 'optics'"},
        {"FovReader",
         {},
         true,
         20,
         Fault{standin::Op::register_cache, EAGAIN},
         "Couldn't register datacache with name 'optics'"},
        {"FovReader",
         {},
         true,
         20,
         Fault{standin::Op::get_details, EIO},
         "Failed to get details from datacache: Input/output error\n"},
        {"FovReader",
         {},
         true,
         20,
         Fault{standin::Op::get_details, EAGAIN},
         "Failed to get details from datacache: Resource temporarily unavailable\n"},
        {"PanTiltPositionReader", {}, false, 0, {}, enoent.c_str()},
        {"PanTiltPositionReader", {}, true, 16, Fault{standin::Op::open, EAGAIN}, eagain.c_str()},
        {"PanTiltPositionReader",
         {},
         true,
         0,
         {},
         "Couldn't register datacache with name 'pos_compensated'"},
        {"PanTiltPositionReader",
         {},
         true,
         16,
         Fault{standin::Op::register_cache, EIO},
         "Couldn't register datacache with name 'pos_compensated'"},
        {"PanTiltPositionReader",
         {},
         true,
         16,
         Fault{standin::Op::get_details, ENOTTY},
         "Failed to get details from datacache: Inappropriate ioctl for device\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The index is part of the trace because several rows share a type.
        SCOPED_TRACE(::testing::Message() << "case " << i << ": " << c.type);
        standin::reset();
        host_.clear_logs();
        // A row without a channel is set up on channel 0, the one named in the '/dev/datacache0'
        // messages.
        const int channel = c.channel.value_or(0);
        if (c.device) {
            standin::enable_channel(channel);
        }
        // The type is a const char*, so it is wrapped in std::string to compare text and not
        // addresses. The last name is the fallback: a further type in the table needs its own
        // branch here.
        const std::string cache = std::string(c.type) == "ExposureWriter" ? "sensor_data"
                                  : std::string(c.type) == "MAEWriter"    ? "mae_data"
                                  : std::string(c.type) == "FovReader"    ? "optics"
                                                                          : "pos_compensated";
        if (c.cache_record_size != 0) {
            standin::create_cache(channel, cache, c.cache_record_size, 4);
        }
        if (c.fault) {
            standin::fail_next(c.fault->op, 1, c.fault->error);
        }
        Vistrel::BlockConfiguration config;
        // The option is left unset when the row has no channel, so the block's own default is what
        // gets tested.
        if (c.channel) {
            config.set("channel", *c.channel);
        }
        try {
            auto block = make(c.type, config);
            // ADD_FAILURE records the error without leaving the loop, so a row that builds does
            // not hide the rows after it.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Counted once the exception has left make(). In the create, register and details rows the
        // device was already open by then, so it must have been closed on the way out.
        EXPECT_EQ(standin::open_descriptors(), 0u);
        EXPECT_TRUE(host_.logs().empty());
    }
}

TEST_F(ConstructionTest, MotionStatOutWithoutItsCacheIsInert) {
    struct Case {
        const char* description;
        bool device;
        std::uint32_t cache_record_size;  // 0: no cache
        std::optional<Fault> fault;
    };
    // A motion_stat record is 6 bytes, three 16-bit values. The fault rows use that size and would
    // work but for the fault, while the row with 8 bytes fails on the size alone.
    const Case cases[] = {
        {"no device", false, 0, {}},
        {"no cache", true, 0, {}},
        {"records of 8 bytes", true, 8, {}},
        {"open fails", true, 6, Fault{standin::Op::open, EACCES}},
        {"register fails", true, 6, Fault{standin::Op::register_cache, EIO}},
        {"register EAGAIN", true, 6, Fault{standin::Op::register_cache, EAGAIN}},
        {"details fail", true, 6, Fault{standin::Op::get_details, EIO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        standin::reset();
        host_.clear_logs();
        if (c.device) {
            standin::enable_channel(0);
        }
        if (c.cache_record_size != 0) {
            standin::create_cache(0, "motion_stat", c.cache_record_size, 4);
            // A record is waiting in the cache, so the silence checked below cannot come from a
            // lack of data.
            const std::vector<unsigned char> record(c.cache_record_size, 1);
            standin::write_record(0, "motion_stat", record.data(), record.size(), {1, 0});
        }
        if (c.fault) {
            standin::fail_next(c.fault->op, 1, c.fault->error);
        }
        auto block = make("MotionStatOut");
        // Without a descriptor port the device has no way to wake the block. The output port is
        // still declared, so only the data is missing.
        EXPECT_TRUE(block->block().get_fdports_info().empty());
        EXPECT_EQ(block->block().get_outport_names(),
                  (std::vector<std::string>{"motion_stat_out"}));
        EXPECT_EQ(standin::open_descriptors(), 0u);

        // Marked after construction, whose own requests would otherwise be counted. With no
        // descriptor port to fire, run() is called directly and must return true without a single
        // driver request.
        const std::size_t since = mark();
        EXPECT_TRUE(block->run());
        host_.settle();
        EXPECT_EQ(requests_since(since), 0u);
        EXPECT_EQ(block->publications("motion_stat_out"), 0u);
        EXPECT_TRUE(host_.logs().empty());
    }
}

TEST_F(ConstructionTest, PanTiltMoveReaderLosesOnlyTheReadersThatFailed) {
    // The readers are made in the order position, move, optics, so a fault on the first n
    // requests of a kind takes the first n readers.
    struct Case {
        standin::Op op;
        unsigned count;
        // Publications expected on the three output ports after the two runs below.
        std::uint64_t move, speed, ratio;
    };
    // Losing position alone leaves the move output working, one publication per run, but silences
    // speed and ratio. Losing two readers also takes move away, so nothing is published even
    // though the optics reader is still there. A count of 3 removes all the readers, and the block
    // must still be built and run.
    const Case cases[] = {
        {standin::Op::open, 1, 2, 0, 0},           {standin::Op::open, 2, 0, 0, 0},
        {standin::Op::register_cache, 1, 2, 0, 0}, {standin::Op::register_cache, 3, 0, 0, 0},
        {standin::Op::get_details, 1, 2, 0, 0},    {standin::Op::get_details, 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "op " << static_cast<int>(c.op) << " count " << c.count);
        standin::reset();
        host_.clear_logs();
        // All three caches exist and hold a record, so the armed fault is the sole reason for a
        // reader to be missing.
        standin::create_cache(0, "position", 16, 4);
        standin::create_cache(0, "move", 20, 4);
        standin::create_cache(0, "optics", 20, 4);
        std::vector<unsigned char> position(16, 0);
        // Byte 9 is the second byte of the little-endian field that starts at byte 8, so 0x0e
        // there gives 14 * 256 = 3584; byte 13 does the same for the field at byte 12.
        position[9] = 0x0e;  // 3584 per turn, both axes
        position[13] = 0x0e;
        standin::write_record(0, "position", position.data(), position.size(), {1, 0});
        std::vector<unsigned char> move(20, 0);
        move[0] = 1;
        move[4] = 64;
        standin::write_record(0, "move", move.data(), move.size(), {1, 0});
        // Five floats make up the 20 bytes the optics cache was created with.
        const float fov[5] = {50.0f, 28.0f, 0, 0, 0};
        standin::write_record(0, "optics", fov, sizeof(fov), {1, 0});

        standin::fail_next(c.op, c.count, EIO);
        auto block = make("PanTiltMoveReader");
        // The frame times, 2 s and 3 s, are both later than the records' 1 s.
        for (int s = 2; s < 4; ++s) {
            block->set_input("frame_time_in", at(s, 0));
            block->run();
        }
        EXPECT_EQ(block->publications("pt_move_out"), c.move);
        EXPECT_EQ(block->publications("pt_target_speed_out"), c.speed);
        EXPECT_EQ(block->publications("pt_target_speed_ratio_out"), c.ratio);
        EXPECT_TRUE(host_.logs().empty());
        // Readers that were built may still hold the device open, so the block is destroyed before
        // the descriptors are counted.
        block.reset();
        EXPECT_EQ(standin::open_descriptors(), 0u);
    }
}

}  // namespace
}  // namespace dcblocks_test
