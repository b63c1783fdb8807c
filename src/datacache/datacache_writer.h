#pragma once

// DatacacheWriter<T>: creates a named cache whose records have the layout of T and appends
// records to it. Created with its block and used from the block's operations only. A failed
// write is reported on standard error and dropped; the caller logs it.

#include <errno.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "datacache/datacache.h"

template <typename T>
class DatacacheWriter : public Datacache {
    static_assert(std::is_trivially_copyable_v<T>, "datacache records are copied as bytes");

  public:
    DatacacheWriter(const std::string& name, std::uint32_t capacity, int channel = 0)
        : Datacache(channel) {
        cache_id_ = create_cache(name, sizeof(T), capacity);
    }

    // True when stored; false after reporting the failure on standard error.
    bool write(const T& record, std::int64_t seconds, std::int64_t microseconds) {
        datacache_write_req request{};
        request.cache_id = cache_id_;
        request.data = &record;
        request.seconds = seconds;
        request.microseconds = microseconds;
        if (::ioctl(fd(), DATACACHE_IOC_WRITE, &request) < 0) {
            report_write_failure(errno);
            return false;
        }
        return true;
    }

    std::uint32_t cache_id() const { return cache_id_; }

  private:
    std::uint32_t cache_id_ = 0;
};
