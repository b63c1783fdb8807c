// The datacache handle, reader and writer, through the real open/ioctl/close path into the
// driver stand-in.

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datacache/datacache.h"
#include "datacache/datacache_reader.h"
#include "datacache/datacache_writer.h"
#include "datacache_standin/control.h"

namespace dcs = datacache_standin;
using ::testing::HasSubstr;

namespace {

struct Rec16 {
    std::int32_t v[4];
};
// Six bytes is not a multiple of eight, so timestamped_data<Rec6> carries two bytes of padding
// between data and time. A reader that treated packed 6-byte records as an array of results would
// misplace them.
struct Rec6 {
    std::int16_t v[3];
};
// One byte, chosen to differ from the 4-byte records of the existing cache in WriterCreateFailure.
struct Rec1 {
    std::uint8_t status;
};

// The data is padded to a multiple of 8 and followed by a 16-byte time: 6 -> 8 + 16 = 24, 16 + 16
// = 32, and 20 -> 24 + 16 = 40.
static_assert(sizeof(timestamped_data<Rec6>) == 24);
static_assert(sizeof(timestamped_data<Rec16>) == 32);
static_assert(sizeof(timestamped_data<std::int32_t[5]>) == 40);
static_assert(offsetof(timestamped_data<Rec6>, time) == 8);

// The result is copied into a std::string at once, since strerror may reuse its buffer on a later
// call.
std::string text(int error) {
    return ::strerror(error);
}

// Runs f and returns the DatacacheError message it throws ("" when it does not).
template <typename F>
std::string error_of(F&& f) {
    // Another exception type is not caught here and so fails the test, instead of passing for a
    // DatacacheError.
    try {
        f();
    } catch (const DatacacheError& e) {
        return e.what();
    }
    return "";
}

// Consecutive values let one field stand for its position: rec16(10) holds 10 to 13, so finding 13
// in v[3] shows that the end of the record arrived too.
Rec16 rec16(std::int32_t base) {
    return {{base, base + 1, base + 2, base + 3}};
}

// Readers and writers are locals of the test body, so they are destroyed before TearDown runs and
// their close calls are already counted there.
class DatacacheAccess : public ::testing::Test {
  protected:
    void SetUp() override { dcs::reset(); }
    // Every path, failing or not, must leave no device descriptor behind.
    void TearDown() override { EXPECT_EQ(dcs::open_descriptors(), 0u); }

    // Reduces the log to request kinds in order of arrival. Refused requests are logged as well,
    // so comparing with an expected list also shows where a failing sequence stopped.
    static std::vector<dcs::Op> ops() {
        std::vector<dcs::Op> out;
        for (const auto& r : dcs::requests()) {
            out.push_back(r.op);
        }
        return out;
    }
};

TEST_F(DatacacheAccess, DevicePathFollowsTheChannel) {
    EXPECT_EQ(Datacache::device_path(0), "/dev/datacache0");
    EXPECT_EQ(Datacache::device_path(12), "/dev/datacache12");
    // The channel is printed as it stands, sign included, with no range check at this point.
    EXPECT_EQ(Datacache::device_path(-1), "/dev/datacache-1");

    // The inner scope ends the handle's life before the second count, so the drop from 1 to 0 is
    // the work of its destructor.
    dcs::enable_channel(3);
    {
        Datacache handle(3);
        EXPECT_GE(handle.fd(), 0);
        EXPECT_EQ(dcs::open_descriptors(), 1u);
    }
    EXPECT_EQ(dcs::open_descriptors(), 0u);
}

TEST_F(DatacacheAccess, MissingNodeGivesTheOpenMessage) {
    // Channel 0 has a node and channel 3 has none, so a reader that ignored its channel argument
    // would open successfully and fail this test.
    dcs::enable_channel(0);
    EXPECT_EQ(error_of([] { Datacache handle(3); }),
              "Couldn't open datacache device '/dev/datacache3': " + text(ENOENT));
    EXPECT_EQ(error_of([] { DatacacheReader<Rec16> r("position", false, 3); }),
              "Couldn't open datacache device '/dev/datacache3': " + text(ENOENT));
    // Opening is not logged as a request; an empty log means that no ioctl followed the failed
    // open.
    EXPECT_TRUE(dcs::requests().empty());
}

TEST_F(DatacacheAccess, NameLimitIsCheckedBeforeAnyRequest) {
    // 19 characters are accepted and 20 refused, which pins the limit from both sides. The name
    // field also has to hold a terminating zero.
    const std::string name19(19, 'n');
    const std::string name20(20, 'n');
    // The cache exists with 16-byte records, so the later reader can register and the later writer
    // can create under the same name without a size conflict.
    dcs::create_cache(0, name19, sizeof(Rec16), 4);
    const std::string message = "Name is longer than DATACACHE_MAX_NAME_LEN: 20";

    EXPECT_EQ(error_of([&] { DatacacheReader<Rec16> r(name20, false); }), message);
    EXPECT_EQ(error_of([&] { DatacacheWriter<Rec16> w(name20, 4); }), message);
    EXPECT_TRUE(dcs::requests().empty());

    DatacacheReader<Rec16> reader(name19, false);
    DatacacheWriter<Rec16> writer(name19, 4);
    // The reader sends a register and a details request and the writer a create, which makes
    // three. ASSERT is needed because the next line indexes the log.
    ASSERT_GE(dcs::requests().size(), 3u);
    EXPECT_EQ(dcs::requests()[0].name, name19);
}

TEST_F(DatacacheAccess, RegistrationSendsNameAndFlagsThenAsksDetails) {
    dcs::create_cache(0, "motion_stat", sizeof(Rec6), 8);
    // The last two arguments are the channel and any_size; the size check passes here because Rec6
    // matches the cache's 6 bytes.
    DatacacheReader<Rec6> reader("motion_stat", true, 0, false);
    const auto log = dcs::requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, DATACACHE_IOC_REGISTER);
    EXPECT_EQ(log[0].name, "motion_stat");
    EXPECT_EQ(log[0].sequential, 1u);
    EXPECT_EQ(log[0].any_size, 0u);
    EXPECT_EQ(log[1].code, DATACACHE_IOC_GET_DETAILS);
    // The return value of the register request is the cache id, and the details must be asked for
    // under that id. The cast is there because the result is signed.
    EXPECT_EQ(log[1].cache_id, static_cast<std::uint32_t>(log[0].result));
    EXPECT_EQ(reader.cache_id(), static_cast<std::uint32_t>(log[0].result));
    EXPECT_TRUE(reader.sequential());

    // Both flags are turned round, (1, 0) before and (0, 1) now, so crossing the two fields would
    // be noticed. The first reader left entries 0 and 1, which makes this registration entry 2.
    DatacacheReader<Rec6> other("motion_stat", false, 0, true);
    EXPECT_EQ(dcs::requests()[2].sequential, 0u);
    EXPECT_EQ(dcs::requests()[2].any_size, 1u);
}

TEST_F(DatacacheAccess, RegisterNeedsAnExistingCache) {
    // The node exists but holds no cache: opening succeeds and the failure comes from the
    // registration. The log must then end there, with no details request for an id that was not
    // given.
    dcs::enable_channel(0);
    EXPECT_EQ(error_of([] { DatacacheReader<Rec16> r("position", false); }),
              "Couldn't register datacache with name 'position'");
    EXPECT_THAT(ops(), ::testing::ElementsAre(dcs::Op::register_cache));
}

TEST_F(DatacacheAccess, RecordSizeMustMatchUnlessAnySize) {
    // 20-byte records against the 16 bytes of Rec16: refused without any_size, accepted with it.
    dcs::create_cache(0, "optics", 20, 4);
    EXPECT_EQ(error_of([] { DatacacheReader<Rec16> r("optics", false, 0, false); }),
              "Size mismatch between provided type and the datacache 'optics'");
    DatacacheReader<Rec16> reader("optics", false, 0, true);
    // The size reported is the cache's 20, not sizeof(Rec16), because it describes what the driver
    // copies for a record.
    EXPECT_EQ(reader.record_size(), 20u);
}

TEST_F(DatacacheAccess, SingleReadNewestAndAtTime) {
    dcs::create_cache(0, "position", sizeof(Rec16), 8);
    // The first record carries 500 microseconds so that the at-time read below can show whether
    // that part of the time survives.
    dcs::write_record(0, "position", rec16(10), {10, 500});
    dcs::write_record(0, "position", rec16(20), {20, 0});
    DatacacheReader<Rec16> reader("position", false);

    auto newest = reader.read(DATACACHE_MODE_NEWEST, 0, 0);
    EXPECT_EQ(newest.data.v[0], 20);
    EXPECT_EQ(newest.time, (datacache::timeval{20, 0}));

    // 15 s falls between the records at 10.0005 s and 20 s, so the earlier one is in effect. The
    // result carries that record's own time, not the time asked for; the log below confirms that
    // 15 was sent.
    auto between = reader.read(DATACACHE_MODE_AT_TIME, 15, 0);
    EXPECT_EQ(between.data.v[3], 13);
    EXPECT_EQ(between.time, (datacache::timeval{10, 500}));

    const auto last = dcs::requests().back();
    EXPECT_EQ(last.code, DATACACHE_IOC_READ);
    EXPECT_EQ(last.mode, DATACACHE_MODE_AT_TIME);
    EXPECT_EQ(last.seconds, 15);
}

TEST_F(DatacacheAccess, ReadAtTimeNeedsAValidTime) {
    dcs::create_cache(0, "position", sizeof(Rec16), 8);
    // Stamped one microsecond after zero, so that even the smallest time accepted below, 0 s and 1
    // us, has a record to find.
    dcs::write_record(0, "position", rec16(1), {0, 1});
    DatacacheReader<Rec16> reader("position", false);
    // Drops the registration and details requests, so the emptiness check below covers the refused
    // reads alone.
    dcs::clear_requests();

    // Zero and negative times are refused in the reader itself, before a request is made.
    EXPECT_EQ(error_of([&] { reader.read(DATACACHE_MODE_AT_TIME, 0, 0); }),
              "Must set a valid timestamp");
    EXPECT_EQ(error_of([&] { reader.read(DATACACHE_MODE_AT_TIME, -5, -1); }),
              "Must set a valid timestamp");
    EXPECT_TRUE(dcs::requests().empty());

    struct Case {
        std::uint32_t mode;
        std::int64_t seconds, microseconds;
    };
    // Newest mode takes 0.0 because the time check belongs to at-time mode. The other two cases
    // show that one positive part is enough, whichever it is.
    for (const Case c : {Case{DATACACHE_MODE_NEWEST, 0, 0}, Case{DATACACHE_MODE_AT_TIME, 0, 1},
                         Case{DATACACHE_MODE_AT_TIME, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.seconds << "." << c.microseconds);
        dcs::clear_requests();
        EXPECT_NO_THROW(reader.read(c.mode, c.seconds, c.microseconds));
        ASSERT_EQ(dcs::requests().size(), 1u);
        // The log holds the time as it was asked. For 1.0 that differs from the time of the record
        // found, which is 0.000001.
        EXPECT_EQ(dcs::requests()[0].seconds, c.seconds);
        EXPECT_EQ(dcs::requests()[0].microseconds, c.microseconds);
    }
}

TEST_F(DatacacheAccess, NothingToDeliverGivesZeroRecordOrEmptyRun) {
    dcs::create_cache(0, "motion_stat", sizeof(Rec6), 8);
    DatacacheReader<Rec6> reader("motion_stat", true);

    // An empty cache is not an error for the caller: the result is a record with zero data and
    // zero time.
    const auto single = reader.read(DATACACHE_MODE_NEWEST, 0, 0);
    // OR-ing the fields gives 0 just when the three of them are 0.
    EXPECT_EQ(single.data.v[0] | single.data.v[1] | single.data.v[2], 0);
    EXPECT_EQ(single.time, (datacache::timeval{0, 0}));
    // Shows that the zero record stems from a request the driver answered with EAGAIN, not from a
    // read that was skipped.
    EXPECT_EQ(dcs::requests().back().error, EAGAIN);

    EXPECT_TRUE(reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256).empty());
    EXPECT_EQ(dcs::requests().back().error, EAGAIN);
}

TEST_F(DatacacheAccess, RunReadRefusesAnEmptyOrWrappingRequest) {
    dcs::create_cache(0, "motion_stat", sizeof(Rec6), 8);
    DatacacheReader<Rec6> reader("motion_stat", true);
    dcs::clear_requests();
    EXPECT_EQ(error_of([&] { reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 0); }),
              "Sum of before and after is 0");
    // 0x80000000 twice is 2^32, which wraps to 0 in 32 bits and therefore gets the message for an
    // empty request.
    EXPECT_EQ(
        error_of([&] { reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0x80000000u, 0x80000000u); }),
        "Sum of before and after is 0");
    // A wrapped sum would size the buffers far below what the driver is told to fill.
    EXPECT_EQ(error_of([&] { reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0xffffffffu, 2); }),
              "Sum of before and after does not fit in 32 bits");
    EXPECT_TRUE(dcs::requests().empty());
}

TEST_F(DatacacheAccess, RunReadReturnsEachRecordWithItsOwnTime) {
    dcs::create_cache(0, "motion_stat", sizeof(Rec6), 8);
    DatacacheReader<Rec6> reader("motion_stat", true);
    // The limits of a 16-bit value are included to show that records pass through as bytes,
    // without conversion.
    const Rec6 values[3] = {{{-1, 0, 32767}}, {{1, 2, 3}}, {{-32768, 5, 6}}};
    for (int i = 0; i < 3; ++i) {
        // Seconds rise while microseconds fall (999999, 999998, 999997), so a time paired with the
        // wrong record or a swapped field is detected.
        dcs::write_record(0, "motion_stat", values[i], {1700000000 + i, 999999 - i});
    }

    std::vector<timestamped_data<Rec6>> run;
    // This overload fills the caller's vector, which lets a loop reuse one allocation.
    reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256, run);
    ASSERT_EQ(run.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto& got = run[static_cast<std::size_t>(i)];
        // Compares the 6 data bytes and leaves out the padding that follows them in a
        // timestamped_data<Rec6>.
        EXPECT_EQ(std::memcmp(&got.data, &values[i], sizeof(Rec6)), 0) << i;
        EXPECT_EQ(got.time, (datacache::timeval{1700000000 + i, 999999 - i})) << i;
    }
    // The full 256 goes to the driver although 3 records came back; the log keeps the count asked
    // for.
    EXPECT_EQ(dcs::requests().back().after, 256u);

    // Caught up: the same vector comes back empty, its storage kept.
    const auto* storage = run.data();
    reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256, run);
    EXPECT_TRUE(run.empty());
    // Its time, 5.000005, lies before the others, yet it is the latest written, which the newest
    // read below depends on.
    dcs::write_record(0, "motion_stat", values[1], {5, 5});
    reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256, run);
    ASSERT_EQ(run.size(), 1u);
    // An unchanged address shows that the vector was refilled without a new allocation.
    EXPECT_EQ(run.data(), storage);

    // A driver that reports 3 + 0 records: exactly 3 entries.
    const auto newest = reader.read_chunk(DATACACHE_MODE_NEWEST, 3, 0);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].time, (datacache::timeval{1700000001, 999998}));
    EXPECT_EQ(newest[2].time, (datacache::timeval{5, 5}));
}

TEST_F(DatacacheAccess, RunCountsAreClampedToTheRoomGiven) {
    struct Case {
        std::uint32_t before, after;                    // asked
        std::uint32_t reported_before, reported_after;  // what the driver says it gave
        std::size_t delivered;
    };
    // The total is clamped, not each count: a driver that counts some of the run as "before"
    // for a request of 0 + 256 still delivered them, and the position has moved past them.
    for (const Case c : {Case{0, 2, 70000, 90000, 2}, Case{0, 256, 2, 1, 3},
                         Case{0, 3, UINT32_MAX, UINT32_MAX, 3}}) {
        SCOPED_TRACE(testing::Message() << c.before << "+" << c.after << " reported "
                                        << c.reported_before << "+" << c.reported_after);
        // The reader is local to the loop body, so the previous round's descriptor is already
        // closed when the state is reset.
        dcs::reset();
        dcs::create_cache(0, "motion_stat", sizeof(Rec6), 8);
        DatacacheReader<Rec6> reader("motion_stat", true);
        for (std::int16_t i = 0; i < 3; ++i) {
            dcs::write_record(0, "motion_stat", Rec6{{i, i, i}}, {10 + i, 0});
        }
        // Just the counts are falsified; the records and times in the buffers are the ones
        // delivered, as the loop below checks.
        dcs::misreport_next_chunk(c.reported_before, c.reported_after);
        const auto run = reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, c.before, c.after);
        ASSERT_EQ(run.size(), c.delivered);
        for (std::size_t i = 0; i < run.size(); ++i) {
            EXPECT_EQ(run[i].data.v[0], static_cast<std::int16_t>(i));
            EXPECT_EQ(run[i].time.seconds, static_cast<std::int64_t>(10 + i));
        }
    }
}

// Cache records larger (or smaller) than the reader's type: the driver copies whole cache
// records, the reader hands out the first sizeof(T) bytes of each.
TEST_F(DatacacheAccess, AnySizeReaderKeepsTheDriverInsideItsBuffers) {
    struct Big {
        std::int32_t v[10];
    };
    dcs::create_cache(0, "optics", sizeof(Big), 8);
    for (std::int32_t r = 0; r < 3; ++r) {
        Big big{};
        for (std::int32_t i = 0; i < 10; ++i) {
            // The value names its place: 203 is field 3 of record 2. Splitting the 40-byte records
            // every 16 bytes would put 4 instead of 100 into the second result's v[0].
            big.v[i] = r * 100 + i;
        }
        dcs::write_record(0, "optics", big, {r + 1, 0});
    }
    DatacacheReader<Rec16> reader("optics", true, 0, true);

    // The record at 2 s is r = 1, so its first four fields are 100 to 103; the other 24 bytes of
    // the cache record have to be dropped.
    const auto single = reader.read(DATACACHE_MODE_AT_TIME, 2, 0);
    EXPECT_EQ(single.data.v[0], 100);
    EXPECT_EQ(single.data.v[3], 103);
    EXPECT_EQ(single.time.seconds, 2);

    // Three records still arrive, so the at-time read above did not move the sequential position.
    const auto run = reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256);
    ASSERT_EQ(run.size(), 3u);
    for (std::int32_t r = 0; r < 3; ++r) {
        const auto& got = run[static_cast<std::size_t>(r)];
        EXPECT_EQ(got.data.v[0], r * 100) << r;
        EXPECT_EQ(got.data.v[3], r * 100 + 3) << r;
        EXPECT_EQ(got.time.seconds, r + 1) << r;
    }

    struct Small {
        std::int32_t v[2];
    };
    // The opposite case: 8-byte records in a 16-byte type.
    dcs::create_cache(0, "small", sizeof(Small), 8);
    dcs::write_record(0, "small", Small{{7, 8}}, {1, 0});
    dcs::write_record(0, "small", Small{{9, 10}}, {2, 0});
    DatacacheReader<Rec16> small("small", true, 0, true);
    const auto small_run = small.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 8);
    ASSERT_EQ(small_run.size(), 2u);
    // The cache supplies v[0] and v[1]; the remaining 8 bytes must be zero, not leftovers or the
    // start of another record.
    EXPECT_THAT(small_run[1].data.v, ::testing::ElementsAre(9, 10, 0, 0));
    EXPECT_THAT(small.read(DATACACHE_MODE_NEWEST, 0, 0).data.v,
                ::testing::ElementsAre(9, 10, 0, 0));
}

TEST_F(DatacacheAccess, ReadScalarTakesTheFirstAndWarnsAboutMore) {
    const std::vector<float> one{2.5f};
    testing::internal::CaptureStderr();
    // Comparing addresses shows that read_scalar returns a reference into the container, not a
    // copy. The captured stderr then shows that a single element gives no warning.
    EXPECT_EQ(&read_scalar(one), &one[0]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<float> three{1.5f, 2.0f, 3.0f};
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_scalar(three), 1.5f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_scalar: reading container of size 3\n");

    // With no first element to refer to, the call throws instead of returning a default value.
    EXPECT_THROW(read_scalar(std::vector<float>{}), std::out_of_range);
}

TEST_F(DatacacheAccess, WriterCreatesAndStoresRecordsWithTheirTime) {
    dcs::enable_channel(2);
    DatacacheWriter<Rec16> writer("sensor_data", 256, 2);
    const auto log = dcs::requests();
    // A writer sends one create request and, unlike a reader, asks for no details.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, DATACACHE_IOC_CREATE);
    EXPECT_EQ(log[0].name, "sensor_data");
    // The record size comes from the template type, sizeof(Rec16) = 16; the caller passes the
    // capacity alone.
    EXPECT_EQ(log[0].record_size, 16u);
    EXPECT_EQ(log[0].capacity, 256u);
    EXPECT_EQ(writer.cache_id(), static_cast<std::uint32_t>(log[0].result));

    EXPECT_TRUE(writer.write(rec16(1), 12, 345678));
    // Zero is a valid time for a write and is stored as given, while a read at time zero is
    // refused.
    EXPECT_TRUE(writer.write(rec16(2), 0, 0));
    const auto stored = dcs::records(2, "sensor_data");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].time, (datacache_driver::timeval{12, 345678}));
    EXPECT_EQ(stored[1].time, (datacache_driver::timeval{0, 0}));
    const Rec16 expected = rec16(2);
    EXPECT_EQ(std::memcmp(stored[1].bytes.data(), &expected, sizeof(expected)), 0);
}

TEST_F(DatacacheAccess, WriterCreateFailure) {
    dcs::create_cache(0, "mae_data", 4, 256);  // exists with another record size
    EXPECT_EQ(error_of([] { DatacacheWriter<Rec1> w("mae_data", 256); }),
              "Couldn't create datacache with name 'mae_data'");
}

// Every request kind failing with EAGAIN and with another errno: the specified message or
// the zero result, nothing else.
TEST_F(DatacacheAccess, InjectedFaultsOnEveryRequestKind) {
    // One fault and its expected outcome. An empty message together with an empty stderr_text
    // stands for a failure that is passed over in silence, as with EAGAIN on a read.
    struct Case {
        dcs::Op op;
        int error;
        std::string message;  // DatacacheError text; "" when nothing is thrown
        std::string stderr_text;
        std::vector<dcs::Op> log;  // requests the failing step made
    };
    const std::string open_msg = "Couldn't open datacache device '/dev/datacache0': ";
    const std::string reg_msg = "Couldn't register datacache with name 'position'";
    const std::string read_msg = "Failed to read chunk from datacache: ";
    const std::vector<Case> cases = {
        {dcs::Op::open, EAGAIN, open_msg + text(EAGAIN), "", {}},
        {dcs::Op::open, EACCES, open_msg + text(EACCES), "", {}},
        {dcs::Op::register_cache, EAGAIN, reg_msg, "", {dcs::Op::register_cache}},
        {dcs::Op::register_cache, EIO, reg_msg, "", {dcs::Op::register_cache}},
        {dcs::Op::get_details,
         EAGAIN,
         "Failed to get details from datacache: " + text(EAGAIN) + "\n",
         "",
         {dcs::Op::register_cache, dcs::Op::get_details}},
        {dcs::Op::get_details,
         EINVAL,
         "Failed to get details from datacache: " + text(EINVAL) + "\n",
         "",
         {dcs::Op::register_cache, dcs::Op::get_details}},
        {dcs::Op::create,
         EAGAIN,
         "Couldn't create datacache with name 'sensor_data'",
         "",
         {dcs::Op::create}},
        {dcs::Op::create,
         ENOSPC,
         "Couldn't create datacache with name 'sensor_data'",
         "",
         {dcs::Op::create}},
        {dcs::Op::write, EAGAIN, "", "Temporary failed to write to datacache\n", {dcs::Op::write}},
        {dcs::Op::write,
         EIO,
         "",
         "Failed to write to datacache: " + text(EIO) + "\n",
         {dcs::Op::write}},
        {dcs::Op::read, EAGAIN, "", "", {dcs::Op::read}},
        {dcs::Op::read, EIO, read_msg + text(EIO), "", {dcs::Op::read}},
        {dcs::Op::read_chunk, EAGAIN, "", "", {dcs::Op::read_chunk}},
        {dcs::Op::read_chunk, EBADF, read_msg + text(EBADF), "", {dcs::Op::read_chunk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " " << text(c.error));
        dcs::reset();
        dcs::create_cache(0, "position", sizeof(Rec16), 8);
        dcs::write_record(0, "position", rec16(5), {3, 0});
        // These requests are sent while the object is being built, so their fault has to be armed
        // before the constructor runs. For the others it is armed afterwards.
        const bool construction = c.op == dcs::Op::open || c.op == dcs::Op::register_cache ||
                                  c.op == dcs::Op::get_details || c.op == dcs::Op::create;
        std::string message;
        std::vector<dcs::Op> log;
        testing::internal::CaptureStderr();
        if (construction) {
            dcs::fail_next(c.op, 1, c.error);
            message = error_of([&] {
                if (c.op == dcs::Op::create) {
                    DatacacheWriter<Rec16> w("sensor_data", 256);
                } else {
                    DatacacheReader<Rec16> r("position", true);
                }
            });
            // Taken after the object is gone; closing a descriptor adds nothing to the log.
            log = ops();
        } else if (c.op == dcs::Op::write) {
            DatacacheWriter<Rec16> writer("sensor_data", 256);
            dcs::clear_requests();
            dcs::fail_next(c.op, 1, c.error);
            EXPECT_FALSE(writer.write(rec16(1), 1, 0));
            // Taken before the second write below, which would add an entry of its own.
            log = ops();
            EXPECT_TRUE(dcs::records(0, "sensor_data").empty());
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err, c.stderr_text);
            // Reading the captured text ended the first capture. A new one is needed for the
            // successful write, and because the shared code after the branches reads stderr again.
            testing::internal::CaptureStderr();
            EXPECT_TRUE(writer.write(rec16(1), 1, 0));  // the next write goes through
            EXPECT_EQ(dcs::records(0, "sensor_data").size(), 1u);
        } else {
            DatacacheReader<Rec16> reader("position", true);
            dcs::clear_requests();
            dcs::fail_next(c.op, 1, c.error);
            message = error_of([&] {
                if (c.op == dcs::Op::read) {
                    // With EAGAIN the read returns and the two checks run; with EIO it throws,
                    // they are skipped, and the message is compared further down.
                    const auto r = reader.read(DATACACHE_MODE_NEWEST, 0, 0);
                    EXPECT_EQ(r.data.v[0], 0);
                    EXPECT_EQ(r.time, (datacache::timeval{0, 0}));
                } else {
                    EXPECT_TRUE(reader.read_chunk(DATACACHE_MODE_SEQUENTIAL, 0, 256).empty());
                }
            });
            // Taken ahead of the extra read below, so it holds the failing request alone.
            log = ops();
            // The fault was used up: the record is still there to be read.
            EXPECT_EQ(reader.read(DATACACHE_MODE_NEWEST, 0, 0).data.v[0], 5);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(message, c.message);
        // A write case has already compared its warning inside its branch; what is left to read
        // here is the output of the successful second write, which must be empty.
        if (c.op != dcs::Op::write) {
            EXPECT_EQ(err, c.stderr_text);
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(log, c.log);
        // By now the objects of this round are gone, so a constructor that threw after opening the
        // device must have closed it as well.
        EXPECT_EQ(dcs::open_descriptors(), 0u);
    }
}

}  // namespace
