#pragma once

// The plug-in's copy of the datacache driver's interface: request codes, argument records,
// read modes and the name limit, written from the driver's documented tables (checked below)
// and held against the driver's own header by a test. The layout is that of the 64-bit
// driver.

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace datacache {

// The time stored with every record. Not the libc timeval: the driver's fields are signed
// 64-bit on every architecture.
struct timeval {
    std::int64_t seconds;
    std::int64_t microseconds;

    friend bool operator==(const timeval&, const timeval&) = default;
};

}  // namespace datacache

// Room for the name and its terminating zero byte, so a name has at most 19 characters.
inline constexpr std::size_t DATACACHE_MAX_NAME_LEN = 20;

inline constexpr std::uint32_t DATACACHE_MODE_NEWEST = 1;
inline constexpr std::uint32_t DATACACHE_MODE_SEQUENTIAL = 2;
inline constexpr std::uint32_t DATACACHE_MODE_AT_TIME = 3;

// Unnamed bytes are zero when sent.
struct datacache_register_req {
    char name[DATACACHE_MAX_NAME_LEN];
    std::uint32_t sequential;
    std::uint32_t any_size;
};

struct datacache_create_req {
    char name[DATACACHE_MAX_NAME_LEN];
    std::uint32_t record_size;
    std::uint32_t capacity;
};

// The caller sets cache_id and zeroes the rest; the driver fills the rest. The plug-in reads
// only record_size; the other fields are what the stand-in reports.
struct datacache_details {
    std::uint32_t cache_id;
    char name[DATACACHE_MAX_NAME_LEN];
    std::uint32_t capacity;
    std::uint32_t record_size;
    std::uint32_t record_count;  // records held now
    std::uint32_t sequential;    // of the registration that cache_id names
    std::uint32_t any_size;      // of the registration that cache_id names
    std::uint32_t reserved;
};

// seconds/microseconds: the wanted time on entry, the delivered record's time on return.
struct datacache_read_req {
    std::uint32_t cache_id;
    std::uint32_t mode;
    void* data;  // room for one record of the cache's record size
    std::int64_t seconds;
    std::int64_t microseconds;
};

// Both arrays have room for before + after entries; records are laid out at the cache's
// record size. On return before and after hold the numbers delivered.
struct datacache_read_chunk_req {
    std::uint32_t cache_id;
    std::uint32_t mode;
    void* data;
    datacache::timeval* timestamps;
    std::uint32_t before;
    std::uint32_t after;
};

struct datacache_write_req {
    std::uint32_t cache_id;
    std::uint32_t padding;
    const void* data;  // one record of the cache's record size
    std::int64_t seconds;
    std::int64_t microseconds;
};

inline constexpr unsigned long DATACACHE_IOC_REGISTER = 0x801c2b00UL;
inline constexpr unsigned long DATACACHE_IOC_WRITE = 0x40202b02UL;
inline constexpr unsigned long DATACACHE_IOC_READ = 0x80202b03UL;
inline constexpr unsigned long DATACACHE_IOC_CREATE = 0x801c2b04UL;
inline constexpr unsigned long DATACACHE_IOC_READ_CHUNK = 0x80202b06UL;
inline constexpr unsigned long DATACACHE_IOC_GET_DETAILS = 0x80302b08UL;

namespace datacache::abi_check {

inline constexpr unsigned type = '+';
static_assert(type == 0x2b);

constexpr bool encoded(unsigned long code, unsigned dir, unsigned nr, std::size_t size) {
    return _IOC_DIR(code) == dir && _IOC_TYPE(code) == type && _IOC_NR(code) == nr &&
           _IOC_SIZE(code) == size;
}

static_assert(DATACACHE_IOC_REGISTER == _IOR(type, 0, datacache_register_req));
static_assert(DATACACHE_IOC_WRITE == _IOW(type, 2, datacache_write_req));
static_assert(DATACACHE_IOC_READ == _IOR(type, 3, datacache_read_req));
static_assert(DATACACHE_IOC_CREATE == _IOR(type, 4, datacache_create_req));
static_assert(DATACACHE_IOC_READ_CHUNK == _IOR(type, 6, datacache_read_chunk_req));
static_assert(DATACACHE_IOC_GET_DETAILS == _IOR(type, 8, datacache_details));

static_assert(encoded(DATACACHE_IOC_REGISTER, _IOC_READ, 0, 28));
static_assert(encoded(DATACACHE_IOC_WRITE, _IOC_WRITE, 2, 32));
static_assert(encoded(DATACACHE_IOC_READ, _IOC_READ, 3, 32));
static_assert(encoded(DATACACHE_IOC_CREATE, _IOC_READ, 4, 28));
static_assert(encoded(DATACACHE_IOC_READ_CHUNK, _IOC_READ, 6, 32));
static_assert(encoded(DATACACHE_IOC_GET_DETAILS, _IOC_READ, 8, 48));

static_assert(sizeof(timeval) == 16 && offsetof(timeval, microseconds) == 8);

static_assert(sizeof(datacache_register_req) == 28);
static_assert(offsetof(datacache_register_req, name) == 0);
static_assert(offsetof(datacache_register_req, sequential) == 20);
static_assert(offsetof(datacache_register_req, any_size) == 24);

static_assert(sizeof(datacache_create_req) == 28);
static_assert(offsetof(datacache_create_req, name) == 0);
static_assert(offsetof(datacache_create_req, record_size) == 20);
static_assert(offsetof(datacache_create_req, capacity) == 24);

static_assert(sizeof(datacache_details) == 48);
static_assert(offsetof(datacache_details, cache_id) == 0);
static_assert(offsetof(datacache_details, record_size) == 28);

static_assert(sizeof(datacache_read_req) == 32);
static_assert(offsetof(datacache_read_req, cache_id) == 0);
static_assert(offsetof(datacache_read_req, mode) == 4);
static_assert(offsetof(datacache_read_req, data) == 8);
static_assert(offsetof(datacache_read_req, seconds) == 16);
static_assert(offsetof(datacache_read_req, microseconds) == 24);

static_assert(sizeof(datacache_read_chunk_req) == 32);
static_assert(offsetof(datacache_read_chunk_req, cache_id) == 0);
static_assert(offsetof(datacache_read_chunk_req, mode) == 4);
static_assert(offsetof(datacache_read_chunk_req, data) == 8);
static_assert(offsetof(datacache_read_chunk_req, timestamps) == 16);
static_assert(offsetof(datacache_read_chunk_req, before) == 24);
static_assert(offsetof(datacache_read_chunk_req, after) == 28);

static_assert(sizeof(datacache_write_req) == 32);
static_assert(offsetof(datacache_write_req, cache_id) == 0);
static_assert(offsetof(datacache_write_req, data) == 8);
static_assert(offsetof(datacache_write_req, seconds) == 16);
static_assert(offsetof(datacache_write_req, microseconds) == 24);

}  // namespace datacache::abi_check
