#pragma once

// Control surface of the userspace datacache driver stand-in, for tests and simulators.
//
// The stand-in serves open/ioctl/close on /dev/datacache<N> inside the process (see
// README.md). Everything here is thread-safe: a simulator thread may write records while the
// pipeline reads them. Misuse (a cache that does not exist, a record of the wrong size) throws
// std::invalid_argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "datacache_driver/datacache_driver.h"

namespace datacache_standin {

// What a request was; open is not an ioctl request but can be made to fail the same way.
enum class Op { open, register_cache, get_details, create, write, read, read_chunk };

// One ioctl request received on a stand-in descriptor, decoded. Fields the request does not
// carry are zero.
struct Request {
    unsigned long code = 0;
    Op op = Op::open;
    int fd = -1;
    int channel = 0;
    std::uint32_t cache_id = 0;
    std::string name;  // REGISTER, CREATE
    std::uint32_t sequential = 0;
    std::uint32_t any_size = 0;
    std::uint32_t record_size = 0;  // CREATE
    std::uint32_t capacity = 0;     // CREATE
    std::uint32_t mode = 0;         // READ, READ_CHUNK
    std::int64_t seconds = 0;       // READ, WRITE: as received
    std::int64_t microseconds = 0;
    std::uint32_t before = 0;  // READ_CHUNK: as received
    std::uint32_t after = 0;
    int result = 0;  // what the call returned
    int error = 0;   // errno when result < 0
};

struct Record {
    std::vector<unsigned char> bytes;
    datacache_driver::timeval time;
};

// Back to nothing: no channels, caches, registrations, faults or log. Descriptors still
// open stay valid descriptors but no longer name a device; requests on them fail with EBADF.
void reset();

// Makes /dev/datacache<channel> exist (without caches). Creating a cache does it too.
void enable_channel(int channel);

// Creates a cache as a writer process would. An existing cache of the same record size is
// kept as it is (with its capacity and records); a different record size throws.
void create_cache(int channel, const std::string& name, std::uint32_t record_size,
                  std::uint32_t capacity);

// Appends one record; size must be the cache's record size. Wakes sequential readers.
void write_record(int channel, const std::string& name, const void* data, std::size_t size,
                  datacache_driver::timeval time);

template <typename T>
void write_record(int channel, const std::string& name, const T& record,
                  datacache_driver::timeval time) {
    write_record(channel, name, &record, sizeof(T), time);
}

// The records the cache holds, oldest first.
std::vector<Record> records(int channel, const std::string& name);

bool cache_exists(int channel, const std::string& name);

// The next count requests of that kind fail with the given errno (counts of several calls
// for the same kind replace each other).
void fail_next(Op op, unsigned count, int error);

// The next successful READ_CHUNK reports these counts instead of the true ones. The records
// delivered are the true ones; only the counts lie, as a faulty driver's would.
void misreport_next_chunk(std::uint32_t before, std::uint32_t after);

// How many requests the log keeps: the latest ones, so memory stays flat however long a
// pipeline runs.
inline constexpr std::size_t request_log_capacity = 4096;

// The latest ioctl requests received on stand-in descriptors (at most
// request_log_capacity), oldest first.
std::vector<Request> requests();
void clear_requests();

// Stand-in descriptors open now.
std::size_t open_descriptors();

}  // namespace datacache_standin
