// read_move_responses on whatever the peer sends in one read.

#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "opticsd_socket.h"
#include "oracle.h"

namespace {

using Fixture = fuzz_oracle::SocketFixture<DioptreSocket>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The socket and its peer are shared by all runs, so each chunk must be used up by its one
    // read.
    static Fixture fixture;
    static const std::regex ok{std::string(opticsd::dioptre_ok_regex)};
    if (size > OpticsdSocket::max_read_size) {
        return -1;
    }
    const std::string_view chunk(reinterpret_cast<const char*>(data), size);
    fuzz_oracle::captured_log().clear();
    std::vector<DioptreSocketResponse> responses;
    if (size == 0) {
        fixture.socket->parse_move_responses(chunk, responses);
    } else {
        if (::send(fixture.peer, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            std::abort();
        }
        fixture.socket->read_move_responses(responses);
    }

    // The ERR entries come first and the out-of-range ones follow, wherever their lines stand in
    // the chunk; the log comparison depends on this order.
    fuzz_oracle::Log expected_log = fuzz_oracle::err_log(chunk, "Got ERR response ");
    std::vector<DioptreSocketResponse> expected;
    // Every status line counts, in order and whatever its id. COMPLETE with 7 gives {7, false,
    // true}; an id too large for int, such as 99999999999, gives a log entry and no response.
    for (const fuzz_oracle::Status& s : fuzz_oracle::status_lines(ok, chunk)) {
        int id = 0;
        if (fuzz_oracle::stoi_fits(s.digits, id)) {
            expected.push_back({id, s.keyword == "CANCEL", s.keyword == "COMPLETE"});
        } else {
            expected_log.emplace_back(2, fuzz_oracle::out_of_range_log(s));
        }
    }
    fuzz_oracle::check(responses == expected, "move responses");
    fuzz_oracle::check(fuzz_oracle::captured_log() == fuzz_oracle::as_logged(expected_log),
                       "move response log");
    return 0;
}
