// The plug-in keeps its own copy of the driver's interface, as any client of a driver does.
// Held here against the driver's published header: every request code, mode, limit, record
// size and field offset, so a wrong code in either copy fails the build of this test.

#include <cstddef>

#include <gtest/gtest.h>

#include "datacache/datacache_ioctl.h"
#include "datacache_driver/datacache_driver.h"

namespace drv = datacache_driver;

// Compiles two copies of one C interface into a single unit, the plug-in's and the one in
// namespace datacache_driver, reached as drv, and compares them item by item. Constants come
// first, then each request structure through two macros that check total size and the place and
// width of its fields. Qualified names such as drv::DATACACHE_IOC_READ work because these are real
// constants, not preprocessor macros. A single run-time test repeats the request codes.
static_assert(DATACACHE_IOC_REGISTER == drv::DATACACHE_IOC_REGISTER);
static_assert(DATACACHE_IOC_WRITE == drv::DATACACHE_IOC_WRITE);
static_assert(DATACACHE_IOC_READ == drv::DATACACHE_IOC_READ);
static_assert(DATACACHE_IOC_CREATE == drv::DATACACHE_IOC_CREATE);
static_assert(DATACACHE_IOC_READ_CHUNK == drv::DATACACHE_IOC_READ_CHUNK);
static_assert(DATACACHE_IOC_GET_DETAILS == drv::DATACACHE_IOC_GET_DETAILS);

// Modes travel as plain numbers inside a request, so two exchanged values would still compile and
// run but select the wrong records.
static_assert(DATACACHE_MODE_NEWEST == drv::DATACACHE_MODE_NEWEST);
static_assert(DATACACHE_MODE_SEQUENTIAL == drv::DATACACHE_MODE_SEQUENTIAL);
static_assert(DATACACHE_MODE_AT_TIME == drv::DATACACHE_MODE_AT_TIME);
static_assert(DATACACHE_MAX_NAME_LEN == drv::DATACACHE_MAX_NAME_LEN);

// #ours puts the type's name into the compiler message, so a failure tells which structure
// differs.
#define SAME_SIZE(ours, theirs) static_assert(sizeof(ours) == sizeof(theirs), #ours)
// Offset and size are both needed: a field that shrinks into its padding leaves the offsets after
// it unchanged. The adjacent literals join into a text such as "datacache_read_req.mode". The last
// assertion has no semicolon because the line using the macro supplies it.
#define SAME_FIELD(ours, theirs, field)                                                \
    static_assert(offsetof(ours, field) == offsetof(theirs, field), #ours "." #field); \
    static_assert(sizeof(ours::field) == sizeof(theirs::field), #ours "." #field)

SAME_SIZE(datacache::timeval, drv::timeval);
SAME_FIELD(datacache::timeval, drv::timeval, seconds);
SAME_FIELD(datacache::timeval, drv::timeval, microseconds);

// The total size complements the field list, as it can reveal a field added at the end of one copy
// that is not named below. A new field needs a SAME_FIELD line of its own.
SAME_SIZE(datacache_register_req, drv::datacache_register_req);
SAME_FIELD(datacache_register_req, drv::datacache_register_req, name);
SAME_FIELD(datacache_register_req, drv::datacache_register_req, sequential);
SAME_FIELD(datacache_register_req, drv::datacache_register_req, any_size);

SAME_SIZE(datacache_create_req, drv::datacache_create_req);
SAME_FIELD(datacache_create_req, drv::datacache_create_req, name);
SAME_FIELD(datacache_create_req, drv::datacache_create_req, record_size);
SAME_FIELD(datacache_create_req, drv::datacache_create_req, capacity);

SAME_SIZE(datacache_details, drv::datacache_details);
SAME_FIELD(datacache_details, drv::datacache_details, cache_id);
SAME_FIELD(datacache_details, drv::datacache_details, name);
SAME_FIELD(datacache_details, drv::datacache_details, capacity);
SAME_FIELD(datacache_details, drv::datacache_details, record_size);
SAME_FIELD(datacache_details, drv::datacache_details, record_count);

SAME_SIZE(datacache_read_req, drv::datacache_read_req);
SAME_FIELD(datacache_read_req, drv::datacache_read_req, cache_id);
SAME_FIELD(datacache_read_req, drv::datacache_read_req, mode);
SAME_FIELD(datacache_read_req, drv::datacache_read_req, data);
SAME_FIELD(datacache_read_req, drv::datacache_read_req, seconds);
SAME_FIELD(datacache_read_req, drv::datacache_read_req, microseconds);

SAME_SIZE(datacache_read_chunk_req, drv::datacache_read_chunk_req);
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, cache_id);
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, mode);
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, data);
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, timestamps);
// The before and after counts go both ways, sent as the number wanted and returned as the number
// delivered, so a shift here would spoil the request and the result.
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, before);
SAME_FIELD(datacache_read_chunk_req, drv::datacache_read_chunk_req, after);

SAME_SIZE(datacache_write_req, drv::datacache_write_req);
SAME_FIELD(datacache_write_req, drv::datacache_write_req, cache_id);
SAME_FIELD(datacache_write_req, drv::datacache_write_req, data);
SAME_FIELD(datacache_write_req, drv::datacache_write_req, seconds);
SAME_FIELD(datacache_write_req, drv::datacache_write_req, microseconds);

namespace {

// The same facts at run time, so a mismatch also names both values in the test report.
TEST(DriverInterface, PluginCodesEqualTheDriversOwn) {
    // unsigned long gives both columns one type, so the comparison and the printed values are
    // alike for each code.
    const struct {
        const char* name;
        unsigned long ours;
        unsigned long theirs;
    } codes[] = {
        {"REGISTER", DATACACHE_IOC_REGISTER, drv::DATACACHE_IOC_REGISTER},
        {"WRITE", DATACACHE_IOC_WRITE, drv::DATACACHE_IOC_WRITE},
        {"READ", DATACACHE_IOC_READ, drv::DATACACHE_IOC_READ},
        {"CREATE", DATACACHE_IOC_CREATE, drv::DATACACHE_IOC_CREATE},
        {"READ_CHUNK", DATACACHE_IOC_READ_CHUNK, drv::DATACACHE_IOC_READ_CHUNK},
        {"GET_DETAILS", DATACACHE_IOC_GET_DETAILS, drv::DATACACHE_IOC_GET_DETAILS},
    };
    for (const auto& c : codes) {
        // EXPECT keeps the loop going after a mismatch, so one run reports the differing codes
        // together.
        EXPECT_EQ(c.ours, c.theirs) << c.name;
    }
}

}  // namespace
