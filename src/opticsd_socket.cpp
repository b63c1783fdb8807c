/*
 * Formats commands to the optics daemon into stack buffers, sends each as one line, and turns the
 * daemon's answers into numbers or response records. Answers take one read into a caller's buffer,
 * and the parse methods work on a view of those bytes without any I/O of their own. Dioptre move
 * ids come from the caller and are handed back in the responses. The f-number side numbers its
 * commands itself, and its parser compares answers with that same counter, so the last command
 * sent decides which answer counts.
 */
#include "opticsd_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "vistrel/log.h"

namespace {

// Longest command: "SETDIOPTRE", a float printed with "%f" (at most 47 characters), an
// int32 and the separators.
constexpr std::size_t command_size = 96;

// `n` is what snprintf returned: negative on an error, otherwise the length of the full text
// without its NUL. A result of 96 or more means the text was cut and its "\r\n" lost, so nothing
// is sent rather than half a command.
void write_command(OpticsdSocket& socket, const char* line, int n) {
    if (n > 0 && static_cast<std::size_t>(n) < command_size) {
        socket.write(std::string_view(line, static_cast<std::size_t>(n)));
    }
}

// A status line whose id does not fit the record is dropped rather than misread.
std::optional<std::int32_t> status_id(const opticsd::StatusLinePattern& pattern,
                                      const opticsd::StatusLineMatch& match) {
    auto id = opticsd::parse_decimal_int32(match.id);
    if (!id) {
        Vistrel::ilog(2) << "Skipped opticsd response with a move id out of range: "
                         << pattern.keyword(match.keyword) << ' ' << match.id;
    }
    return id;
}

}  // namespace

OpticsdSocket::OpticsdSocket(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    // The current flags are kept and O_NONBLOCK added to them; setting it alone would clear the
    // others.
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        // The descriptor was handed over; no one else will close it.
        ::close(fd_);
        throw std::runtime_error("Could not set fd to non-blocking mode, errno: " +
                                 std::to_string(error));
    }
}

OpticsdSocket::~OpticsdSocket() {
    ::close(fd_);
}

// The view points into `buffer` and is valid only as long as that is. A full read of 128 bytes
// puts the NUL at index 128, hence the extra byte callers reserve.
std::string_view OpticsdSocket::read_chunk(char* buffer) {
    const ssize_t n = ::read(fd_, buffer, max_read_size);
    if (n < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Failed to read from opticsd socket");
    }
    buffer[n] = '\0';
    return std::string_view(buffer, static_cast<std::size_t>(n));
}

std::string OpticsdSocket::read() {
    char buffer[max_read_size + 1];
    return std::string(read_chunk(buffer));
}

void OpticsdSocket::write(std::string_view line) {
    // With MSG_NOSIGNAL a peer that has gone shows up as an EPIPE error and so as an exception,
    // not as a SIGPIPE that would by default end the process.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) >= 0) {
        return;
    }
    // Linux gives EWOULDBLOCK the value of EAGAIN.
    static_assert(EAGAIN == EWOULDBLOCK);
    if (errno == EAGAIN) {
        Vistrel::ilog(2) << "Failed to write to opticsd socket. Resource temporarily unavailable.";
        return;
    }
    throw std::system_error(errno, std::generic_category(), "Failed to write to opticsd socket");
}

double OpticsdSocket::read_light_measure() {
    char buffer[max_read_size + 1];
    return parse_light_measure(read_chunk(buffer));
}

// "12.5\r\n" gives 12.5, because strtod stops at the carriage return. Text that does not start
// with a number, and an empty chunk, give NaN and a log entry.
double OpticsdSocket::parse_light_measure(std::string_view chunk) {
    // A bare line end is an answer without a measure, so it gives NaN with no log entry.
    if (chunk == "\r\n") {
        return std::nan("");
    }
    // strtod needs a terminated string; like any C-string conversion it stops at a NUL.
    char small[max_read_size + 1];
    std::string large;
    const char* text = small;
    // Whatever read_chunk returns fits the stack buffer; the heap copy serves longer chunks passed
    // in directly.
    if (chunk.size() <= max_read_size) {
        chunk.copy(small, chunk.size());
        small[chunk.size()] = '\0';
    } else {
        large.assign(chunk);
        text = large.c_str();
    }
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale ERANGE would turn a good measure into NaN.
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text) {
        Vistrel::ilog(1) << "Failed to read light measure from opticsd socket (response = \""
                         << chunk << "\")";
        return std::nan("");
    }
    // Reached for a number too large for a double, such as "1e999", where strtod returns infinity.
    if (errno == ERANGE) {
        Vistrel::ilog(2) << "Light measure from opticsd socket out of range (response = \"" << chunk
                         << "\")";
        return std::nan("");
    }
    return value;
}

// The position in this list is the keyword index the parser tests: 0 OK, 1 CANCEL, 2 COMPLETE.
// Reordering it changes the meaning of the flags in parse_move_responses.
DioptreSocket::DioptreSocket(int fd)
    : OpticsdSocket(fd), ok_pattern_({"OK", "CANCEL", "COMPLETE"}) {}

void DioptreSocket::set_dioptre_speed(float speed) {
    char line[command_size];
    write_command(
        *this, line,
        std::snprintf(line, sizeof line, "SETDIOPTRESPEED %f\r\n", static_cast<double>(speed)));
}

void DioptreSocket::set_dioptre(std::int32_t move_id, float dioptre) {
    char line[command_size];
    write_command(*this, line,
                  std::snprintf(line, sizeof line, "SETDIOPTRE %f %d\r\n",
                                static_cast<double>(dioptre), static_cast<int>(move_id)));
}

void DioptreSocket::move_dioptre(std::int32_t move_id, float dioptre, float speed) {
    set_dioptre_speed(speed);
    set_dioptre(move_id, dioptre);
}

std::vector<DioptreSocketResponse> DioptreSocket::read_move_responses() {
    std::vector<DioptreSocketResponse> responses;
    read_move_responses(responses);
    return responses;
}

void DioptreSocket::read_move_responses(std::vector<DioptreSocketResponse>& responses) {
    char buffer[max_read_size + 1];
    parse_move_responses(read_chunk(buffer), responses);
}

void DioptreSocket::parse_move_responses(std::string_view chunk,
                                         std::vector<DioptreSocketResponse>& responses) const {
    // A chunk without a match must leave an empty list, not the responses of the previous read.
    responses.clear();
    // The chunk is searched twice, first for errors and then for status lines. Errors are
    // therefore logged before any response is stored, wherever they stand in the chunk, and add no
    // response.
    opticsd::for_each_match(err_pattern_, chunk, [](const opticsd::ErrorLineMatch& m) {
        // Not even the stream is built for an entry that would be dropped.
        if (!Vistrel::log_enabled(1)) {
            return;
        }
        Vistrel::ilog(1) << "Got ERR response " << m.move_id << " (code " << m.code
                         << "): " << m.message;
    });
    opticsd::for_each_match(ok_pattern_, chunk, [&](const opticsd::StatusLineMatch& m) {
        if (auto id = status_id(ok_pattern_, m)) {
            // COMPLETE with id 7 becomes {7, false, true}; OK leaves both flags false.
            responses.push_back({*id, m.keyword == 1, m.keyword == 2});
        }
    });
}

FNumberSocket::FNumberSocket(int fd) : OpticsdSocket(fd), ok_pattern_({"OK", "IDLE", "SKIP"}) {}

void FNumberSocket::set_f_number(float f_number) {
    std::int32_t id = move_id_counter_ + 1;
    // 1023 is the last id used; the next would be 1024 and becomes 1. Zero is skipped, which
    // leaves it free to mean "no answer".
    if (id > 1023) {
        id = 1;
    }
    // Stored before the send, so answers to the previous command stop matching from here on, even
    // if this line is dropped on EAGAIN.
    move_id_counter_ = id;
    char line[command_size];
    write_command(*this, line,
                  std::snprintf(line, sizeof line, "SETF %f %d\r\n", static_cast<double>(f_number),
                                static_cast<int>(id)));
}

FNumberSocketResponse FNumberSocket::read_f_number_response() {
    char buffer[max_read_size + 1];
    return parse_f_number_response(read_chunk(buffer));
}

FNumberSocketResponse FNumberSocket::parse_f_number_response(std::string_view chunk) const {
    opticsd::for_each_match(err_pattern_, chunk, [](const opticsd::ErrorLineMatch& m) {
        // Not even the stream is built for an entry that would be dropped.
        if (!Vistrel::log_enabled(1)) {
            return;
        }
        Vistrel::ilog(1) << "Got ERR response for move id " << m.move_id << " (code " << m.code
                         << "): " << m.message;
    });
    std::size_t from = 0;
    // Answers to older commands are passed over, and the first one with the current id ends the
    // search. With the counter at 5, OK 4 followed by IDLE 5 gives {true, 5}, while SKIP 5 gives
    // {false, 5}.
    while (auto match = ok_pattern_.search(chunk, from)) {
        from = match->end;
        const auto id = status_id(ok_pattern_, *match);
        if (id && *id == move_id_counter_) {
            // OK and IDLE acknowledge, SKIP does not.
            return {match->keyword != 2, *id};
        }
    }
    return {false, 0};
}
