#pragma once

// The datacache driver's user interface, as the driver publishes it: the ioctl requests on
// /dev/datacache<N>, their argument records and the read modes. Layout of the 64-bit
// driver. Clients keep their own copy of these definitions; a test holds the plug-in's
// against this one.

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace datacache_driver {

// Seconds and microseconds, signed 64-bit each on every architecture.
struct timeval {
    std::int64_t seconds;
    std::int64_t microseconds;

    friend bool operator==(const timeval&, const timeval&) = default;
};

// Room for a name and its terminating zero byte.
inline constexpr std::size_t DATACACHE_MAX_NAME_LEN = 20;

inline constexpr std::uint32_t DATACACHE_MODE_NEWEST = 1;
inline constexpr std::uint32_t DATACACHE_MODE_SEQUENTIAL = 2;
inline constexpr std::uint32_t DATACACHE_MODE_AT_TIME = 3;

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

// The caller sets cache_id; the driver fills the rest.
struct datacache_details {
    std::uint32_t cache_id;
    char name[DATACACHE_MAX_NAME_LEN];
    std::uint32_t capacity;
    std::uint32_t record_size;
    std::uint32_t record_count;
    std::uint32_t sequential;
    std::uint32_t any_size;
    std::uint32_t reserved;
};

// seconds/microseconds: the wanted time on entry, the delivered record's time on return.
struct datacache_read_req {
    std::uint32_t cache_id;
    std::uint32_t mode;
    void* data;
    std::int64_t seconds;
    std::int64_t microseconds;
};

// data and timestamps have room for before + after records; on return before and after
// hold the numbers delivered.
struct datacache_read_chunk_req {
    std::uint32_t cache_id;
    std::uint32_t mode;
    void* data;
    timeval* timestamps;
    std::uint32_t before;
    std::uint32_t after;
};

struct datacache_write_req {
    std::uint32_t cache_id;
    std::uint32_t padding;
    const void* data;
    std::int64_t seconds;
    std::int64_t microseconds;
};

inline constexpr unsigned DATACACHE_IOC_MAGIC = '+';

inline constexpr unsigned long DATACACHE_IOC_REGISTER =
    _IOR(DATACACHE_IOC_MAGIC, 0, datacache_register_req);
inline constexpr unsigned long DATACACHE_IOC_WRITE =
    _IOW(DATACACHE_IOC_MAGIC, 2, datacache_write_req);
inline constexpr unsigned long DATACACHE_IOC_READ =
    _IOR(DATACACHE_IOC_MAGIC, 3, datacache_read_req);
inline constexpr unsigned long DATACACHE_IOC_CREATE =
    _IOR(DATACACHE_IOC_MAGIC, 4, datacache_create_req);
inline constexpr unsigned long DATACACHE_IOC_READ_CHUNK =
    _IOR(DATACACHE_IOC_MAGIC, 6, datacache_read_chunk_req);
inline constexpr unsigned long DATACACHE_IOC_GET_DETAILS =
    _IOR(DATACACHE_IOC_MAGIC, 8, datacache_details);

}  // namespace datacache_driver
