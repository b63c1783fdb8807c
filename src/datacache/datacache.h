#pragma once

// The handle on one datacache device node (/dev/datacache<N>), the error type of the datacache
// access code, and the record-with-time pair that readers hand out.
//
// A handle opens its node in the constructor and closes it in the destructor; there is no
// reopen. The typed reader and writer derive from it and run their registration or creation
// in their constructors, so a failed constructor leaves nothing open (the base destructor
// closes the node). A handle belongs to one block and is not shared between threads.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "datacache/datacache_ioctl.h"

class DatacacheError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A record and the time stored with it. The time starts at the record's size rounded up to
// 8 bytes; this is also the layout a single read hands to the driver.
template <typename T>
struct timestamped_data {
    T data;
    datacache::timeval time;
};

class Datacache {
  public:
    // Opens /dev/datacache<channel> for reading and writing; throws DatacacheError.
    explicit Datacache(int channel);
    virtual ~Datacache();

    Datacache(const Datacache&) = delete;
    Datacache& operator=(const Datacache&) = delete;

    // The node's descriptor, for an fd port. It stays owned by the handle.
    int fd() const { return fd_; }

    static std::string device_path(int channel);

  protected:
    struct Registration {
        std::uint32_t cache_id;
        std::uint32_t record_size;  // as the driver reports it
    };

    // REGISTER then GET_DETAILS; with any_size false the cache's record size must equal
    // record_size. Throws DatacacheError.
    Registration register_cache(const std::string& name, bool sequential, bool any_size,
                                std::size_t record_size) const;
    // CREATE; throws DatacacheError.
    std::uint32_t create_cache(const std::string& name, std::size_t record_size,
                               std::uint32_t capacity) const;

    [[noreturn]] static void throw_read_failure(int error);
    // Reports a failed write on standard error.
    static void report_write_failure(int error);

  private:
    int fd_ = -1;
};
