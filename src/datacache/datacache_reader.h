#pragma once

// DatacacheReader<T>: reads one named cache whose records have the layout of T, a single
// record (the newest, or the one for a time) or a run of records (sequential registrations).
//
// The reader registers in its constructor and stays registered until destroyed. It is used
// from its owning block only: the run read reuses member buffers, sized on first use, so a
// block that passes its own result vector reads without allocating in steady state.
//
// The driver copies records of the cache's own record size and is not told the size of the
// caller's buffer. With any_size the cache's records may differ from T, so the reader lays
// its buffers out at the size GET_DETAILS reported and hands out the first sizeof(T) bytes of
// each record (zero-filled when the cache's records are shorter).

#include <errno.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "datacache/datacache.h"

template <typename T>
class DatacacheReader : public Datacache {
    static_assert(std::is_trivially_copyable_v<T>, "datacache records are copied as bytes");

  public:
    DatacacheReader(const std::string& name, bool sequential, int channel = 0,
                    bool any_size = false)
        : Datacache(channel), sequential_(sequential) {
        const Registration registration = register_cache(name, sequential, any_size, sizeof(T));
        cache_id_ = registration.cache_id;
        record_size_ = registration.record_size;
        if (record_size_ > sizeof(T)) {
            scratch_.resize(record_size_);
        }
    }

    // One record: DATACACHE_MODE_NEWEST (time ignored) or DATACACHE_MODE_AT_TIME. Nothing to
    // deliver gives the all-zero record with time zero.
    timestamped_data<T> read(std::uint32_t mode, std::int64_t seconds, std::int64_t microseconds) {
        if (mode == DATACACHE_MODE_AT_TIME && !(seconds > 0 || microseconds > 0)) {
            throw DatacacheError("Must set a valid timestamp");
        }
        timestamped_data<T> result;
        std::memset(&result, 0, sizeof(result));
        const bool via_scratch = !scratch_.empty();
        datacache_read_req request{};
        request.cache_id = cache_id_;
        request.mode = mode;
        request.data = via_scratch ? static_cast<void*>(scratch_.data()) : &result.data;
        request.seconds = seconds;
        request.microseconds = microseconds;
        if (::ioctl(fd(), DATACACHE_IOC_READ, &request) < 0) {
            const int error = errno;
            if (error == EAGAIN) {
                std::memset(&result, 0, sizeof(result));
                return result;
            }
            throw_read_failure(error);
        }
        if (via_scratch) {
            std::memcpy(&result.data, scratch_.data(), sizeof(T));
        }
        result.time = {request.seconds, request.microseconds};
        return result;
    }

    // Up to before + after records in the order the driver delivered them; nothing to
    // deliver gives an empty run. Fills out (emptied first), reusing its capacity.
    void read_chunk(std::uint32_t mode, std::uint32_t before, std::uint32_t after,
                    std::vector<timestamped_data<T>>& out) {
        out.clear();
        const std::size_t count = read_chunk_in_place(mode, before, after);
        // Filled in place: entries are zeroed by the resize, then take their record part.
        out.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            out[i].data = chunk_record(i);
            out[i].time = timestamps_[i];
        }
    }

    // The same run read, leaving the records in the reader's buffers: returns how many
    // were delivered; chunk_record(i) and chunk_time(i) give them until the next run read.
    // A block that converts the records anyway saves copying them twice.
    std::size_t read_chunk_in_place(std::uint32_t mode, std::uint32_t before, std::uint32_t after) {
        const std::uint32_t total = before + after;
        if (total == 0) {
            throw DatacacheError("Sum of before and after is 0");
        }
        if (total < before) {
            // The driver would fill before + after entries of buffers sized by the wrapped sum.
            throw DatacacheError("Sum of before and after does not fit in 32 bits");
        }
        // Entries past the old size come zeroed; of the rest only those an earlier run
        // delivered can hold anything, so only they are zeroed (clearing all 5 KiB a run cost
        // a third of the read). A driver that reports more than it delivered then gives zeros.
        records_.resize(std::max<std::size_t>(std::size_t{total} * record_size_, 1));
        timestamps_.resize(total);
        const std::size_t stale = std::min<std::size_t>(filled_, total);
        std::memset(records_.data(), 0, stale * record_size_);
        std::memset(timestamps_.data(), 0, stale * sizeof(datacache::timeval));
        filled_ = 0;

        datacache_read_chunk_req request{};
        request.cache_id = cache_id_;
        request.mode = mode;
        request.data = records_.data();
        request.timestamps = timestamps_.data();
        request.before = before;
        request.after = after;
        if (::ioctl(fd(), DATACACHE_IOC_READ_CHUNK, &request) < 0) {
            const int error = errno;
            if (error == EAGAIN) {
                return 0;
            }
            throw_read_failure(error);
        }
        // Never believe more entries than the buffers had room for; the total, not each
        // count, is what must fit (a driver may count a record as before or after).
        filled_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::uint64_t{request.before} + request.after, total));
        return filled_;
    }

    // Record i of the last run read: its first sizeof(T) bytes, zero-filled when the cache's
    // records are shorter.
    T chunk_record(std::size_t i) const {
        T record;
        const unsigned char* at = records_.data() + i * record_size_;
        if (record_size_ == sizeof(T)) {
            std::memcpy(&record, at, sizeof(T));
        } else {
            std::memset(&record, 0, sizeof(T));
            std::memcpy(&record, at, std::min<std::size_t>(record_size_, sizeof(T)));
        }
        return record;
    }
    const datacache::timeval& chunk_time(std::size_t i) const { return timestamps_[i]; }

    std::vector<timestamped_data<T>> read_chunk(std::uint32_t mode, std::uint32_t before,
                                                std::uint32_t after) {
        std::vector<timestamped_data<T>> out;
        read_chunk(mode, before, after, out);
        return out;
    }

    bool sequential() const { return sequential_; }
    std::uint32_t cache_id() const { return cache_id_; }
    // The cache's record size as the driver reported it.
    std::uint32_t record_size() const { return record_size_; }

  private:
    bool sequential_;
    std::vector<unsigned char> records_;  // run reads, laid out at the cache's record size
    std::vector<datacache::timeval> timestamps_;
    // Entries the last run read reported: the only ones that may hold an earlier record.
    std::size_t filled_ = 0;
    std::uint32_t cache_id_ = 0;
    std::uint32_t record_size_ = sizeof(T);
    std::vector<unsigned char> scratch_;  // single reads of records larger than T
};

// The first element; warns on standard error when there are more. An empty vector raises
// std::out_of_range.
const float& read_scalar(const std::vector<float>& values);
