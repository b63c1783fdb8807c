/*
 * Wraps the ioctl interface of a per-channel datacache device behind one file descriptor, opened
 * in the constructor and closed in the destructor. Registering or creating a cache checks the
 * name, copies it into a zeroed request and returns the id the driver answers with. Failures there
 * and on reads become DatacacheError, whereas write failures are just reported on stderr. A small
 * helper for taking one float from a vector stands beside it.
 */
#include "datacache/datacache.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "datacache/datacache_reader.h"

namespace {

// The result is copied into a std::string before the local buffer goes out of scope.
std::string system_text(int error) {
    char buffer[256];
    // GNU strerror_r: may return a static string instead of filling the buffer.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

void check_name(const std::string& name) {
    // One byte is kept for the terminating zero: a name of DATACACHE_MAX_NAME_LEN - 1 bytes
    // passes, one byte more throws.
    if (name.size() > DATACACHE_MAX_NAME_LEN - 1) {
        throw DatacacheError("Name is longer than DATACACHE_MAX_NAME_LEN: " +
                             std::to_string(DATACACHE_MAX_NAME_LEN));
    }
}

}  // namespace

std::string Datacache::device_path(int channel) {
    return "/dev/datacache" + std::to_string(channel);
}

Datacache::Datacache(int channel) {
    const std::string path = device_path(channel);
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        // Taken before the message is built: its allocations may change errno.
        const int error = errno;
        throw DatacacheError("Couldn't open datacache device '" + path +
                             "': " + system_text(error));
    }
    // Assigned on success only; when the constructor throws, the destructor does not run, so there
    // is nothing to close.
    fd_ = fd;
}

Datacache::~Datacache() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Datacache::Registration Datacache::register_cache(const std::string& name, bool sequential,
                                                  bool any_size, std::size_t record_size) const {
    // Must come before the memcpy, which copies as many bytes as the name has. The zeroed request
    // supplies the terminator.
    check_name(name);
    datacache_register_req request{};
    std::memcpy(request.name, name.data(), name.size());
    request.sequential = sequential ? 1 : 0;
    request.any_size = any_size ? 1 : 0;
    // The ioctl result doubles as the cache id, so 0 is a valid id and just negative values are
    // failures.
    const int id = ::ioctl(fd_, DATACACHE_IOC_REGISTER, &request);
    if (id < 0) {
        throw DatacacheError("Couldn't register datacache with name '" + name + "'");
    }

    // The id goes in through cache_id, and the driver's record size is read back from the same
    // struct.
    datacache_details details{};
    details.cache_id = static_cast<std::uint32_t>(id);
    if (::ioctl(fd_, DATACACHE_IOC_GET_DETAILS, &details) < 0) {
        throw DatacacheError("Failed to get details from datacache: " + system_text(errno) + "\n");
    }
    // With any_size the caller's record_size is ignored and the actual one is returned for it to
    // work with. For example, 8 against a cache of 12-byte records throws, but with any_size the
    // result carries 12.
    if (!any_size && details.record_size != record_size) {
        throw DatacacheError("Size mismatch between provided type and the datacache '" + name +
                             "'");
    }
    return {static_cast<std::uint32_t>(id), details.record_size};
}

std::uint32_t Datacache::create_cache(const std::string& name, std::size_t record_size,
                                      std::uint32_t capacity) const {
    check_name(name);
    datacache_create_req request{};
    std::memcpy(request.name, name.data(), name.size());
    request.record_size = static_cast<std::uint32_t>(record_size);
    request.capacity = capacity;
    const int id = ::ioctl(fd_, DATACACHE_IOC_CREATE, &request);
    if (id < 0) {
        throw DatacacheError("Couldn't create datacache with name '" + name + "'");
    }
    return static_cast<std::uint32_t>(id);
}

// The caller passes the error number it saved, so errno is not read here, where later calls could
// have changed it.
void Datacache::throw_read_failure(int error) {
    throw DatacacheError("Failed to read chunk from datacache: " + system_text(error));
}

// Does not throw, so a failed write leaves the caller running. EAGAIN gets its own text as a
// passing condition; nothing is retried here.
void Datacache::report_write_failure(int error) {
    if (error == EAGAIN) {
        std::cerr << "Temporary failed to write to datacache\n" << std::flush;
    } else {
        std::cerr << "Failed to write to datacache: " << system_text(error) << '\n' << std::flush;
    }
}

// Returns a reference into the caller's vector, valid until that vector is destroyed or
// reallocates. More than one element gives a message but no failure: {1.5, 2.0} reports size 2 and
// yields 1.5. An empty vector makes at(0) throw std::out_of_range.
const float& read_scalar(const std::vector<float>& values) {
    if (values.size() > 1) {
        std::cerr << "read_scalar"
                  << ": reading container of size " << values.size() << std::endl;
    }
    return values.at(0);
}
