// read_f_number_response after a few SETF commands; the first byte says how many.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "opticsd_socket.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The comma expression installs the log sink once, on the first run.
    static const bool logging = (fuzz_oracle::capture_log(), true);
    static const std::regex ok{std::string(opticsd::f_number_ok_regex)};
    (void)logging;
    // One byte beyond the read limit is allowed, as the first byte is the command count and is not
    // sent. Returning -1 keeps the input out of the corpus.
    if (size == 0 || size > OpticsdSocket::max_read_size + 1) {
        return -1;
    }
    const int commands = data[0] % 16;
    const std::string_view chunk(reinterpret_cast<const char*>(data + 1), size - 1);

    auto [ours, peer] = fuzz_oracle::socket_pair();
    FNumberSocketResponse response;
    {
        FNumberSocket socket(ours);
        for (int i = 0; i < commands; ++i) {
            socket.set_f_number(2.8f);
        }
        // Entries from the SETF commands are dropped here, so the comparison covers the response
        // alone.
        fuzz_oracle::captured_log().clear();
        // Sending zero bytes puts nothing on a stream socket, so an empty chunk goes straight to
        // the parser.
        if (chunk.empty()) {
            response = socket.parse_f_number_response(chunk);
        } else {
            if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(chunk.size())) {
                std::abort();
            }
            response = socket.read_f_number_response();
        }
        fuzz_oracle::check(socket.move_id() == 1 + commands, "move id counter");
    }
    ::close(peer);

    fuzz_oracle::Log expected_log = fuzz_oracle::err_log(chunk, "Got ERR response for move id ");
    FNumberSocketResponse expected{false, 0};
    // The first line with the current id decides, and later lines are not even checked for range.
    // After two commands the id is 3: SKIP with 3 gives {false, 3}, another keyword {true, 3}, and
    // no match {false, 0}.
    for (const fuzz_oracle::Status& s : fuzz_oracle::status_lines(ok, chunk)) {
        int id = 0;
        if (!fuzz_oracle::stoi_fits(s.digits, id)) {
            expected_log.emplace_back(2, fuzz_oracle::out_of_range_log(s));
        } else if (id == 1 + commands) {
            expected = {s.keyword != "SKIP", id};
            break;
        }
    }
    fuzz_oracle::check(response.acknowledged == expected.acknowledged, "acknowledged");
    fuzz_oracle::check(response.move_id == expected.move_id, "f-number move id");
    fuzz_oracle::check(fuzz_oracle::captured_log() == fuzz_oracle::as_logged(expected_log),
                       "f-number log");
    return 0;
}
