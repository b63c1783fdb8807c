// read_light_measure on whatever the peer sends in one read, held against std::stod.

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "opticsd_socket.h"
#include "oracle.h"

namespace {

using Fixture = fuzz_oracle::SocketFixture<OpticsdSocket>;

// NaN marks a failed reading here, so two NaNs must match; other values must agree bit for bit.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One socket pair serves every run, so bytes left unread by one run would reach the next. The
    // size limit below keeps the chunk within one read.
    static Fixture fixture;
    if (size > OpticsdSocket::max_read_size) {
        return -1;
    }
    const std::string chunk(reinterpret_cast<const char*>(data), size);
    fuzz_oracle::captured_log().clear();
    double value;
    if (size == 0) {
        value = OpticsdSocket::parse_light_measure(chunk);
    } else {
        if (::send(fixture.peer, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            std::abort();
        }
        value = fixture.socket->read_light_measure();
    }

    double expected = std::nan("");
    fuzz_oracle::Log expected_log;
    // A bare line end is expected to give NaN with no log entry.
    if (chunk != "\r\n") {
        try {
            // std::stod converts the leading number and ignores what follows, so "12.5\r\n" gives
            // 12.5. Text with no number logs at level 1 and one too large, such as 1e999, at level
            // 2; both leave NaN.
            expected = std::stod(chunk);
        } catch (const std::invalid_argument&) {
            expected_log.emplace_back(
                1,
                "Failed to read light measure from opticsd socket (response = \"" + chunk + "\")");
        } catch (const std::out_of_range&) {
            expected_log.emplace_back(
                2, "Light measure from opticsd socket out of range (response = \"" + chunk + "\")");
        }
    }
    fuzz_oracle::check(same(value, expected), "light measure");
    fuzz_oracle::check(fuzz_oracle::captured_log() == fuzz_oracle::as_logged(expected_log),
                       "light measure log");
    return 0;
}
