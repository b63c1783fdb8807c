/*
 * Turns bytes read from a socketpair into command lines and queues scripted reply lines for the
 * client. The base class owns the byte handling: pump() cuts the input into lines and passes them
 * to the subclass's on_command(), whose replies collect in a buffer that flush() sends. The focus
 * and f-number peers parse each line, take the next scripted answer or the default, and either
 * reply at once or keep state that step() counts down. The light-measure peer ignores input and
 * only sends.
 */
#include "opticsd_peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace opticsd_sim {

namespace {

// The trailing id is fixed at 0, even when the rejected line carried an id of its own.
constexpr std::string_view malformed = "ERR 22 Malformed command 0";

// "<keyword> <float>" or "<keyword> <float> <int>", nothing else on the line.
struct Command {
    std::string keyword;
    float value = 0.0f;
    std::optional<std::int32_t> id;
};

// "SETDIOPTRE 1.5 7" gives the keyword, 1.5 and id 7; "SETDIOPTRESPEED 2" leaves the id empty.
// Callers decide whether an id is required, so its absence is no error here.
std::optional<Command> parse_command(std::string_view line) {
    const std::string text(line);
    const std::size_t space = text.find(' ');
    if (space == std::string::npos) {
        return std::nullopt;
    }
    Command command{text.substr(0, space)};
    const char* cursor = text.c_str() + space + 1;
    char* end = nullptr;
    command.value = std::strtof(cursor, &end);
    if (end == cursor) {
        return std::nullopt;
    }
    if (*end == ' ') {
        cursor = end + 1;
        // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good id.
        errno = 0;
        const long id = std::strtol(cursor, &end, 10);
        if (end == cursor || errno == ERANGE || id < INT32_MIN || id > INT32_MAX) {
            return std::nullopt;
        }
        command.id = static_cast<std::int32_t>(id);
    }
    // Rejects trailing text, such as "1.5x" or a third number.
    if (*end != '\0') {
        return std::nullopt;
    }
    return command;
}

std::string status_line(std::string_view keyword, std::int32_t id) {
    return std::string(keyword) + ' ' + std::to_string(id);
}

std::string error_line(int code, std::string_view message, std::int32_t id) {
    return "ERR " + std::to_string(code) + ' ' + std::string(message) + ' ' + std::to_string(id);
}

}  // namespace

// Until take_client_fd() is called this object holds both ends, so the peer cannot see an end of
// stream.
PeerSocket::PeerSocket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "opticsd peer socketpair");
    }
    own_.reset(fds[0]);
    client_.reset(fds[1]);
}

Vistrel::UniqueFd PeerSocket::take_client_fd() {
    return std::move(client_);
}

// Reads until the socket has no more. An incomplete line stays in input_ for a later call: "SETF
// 2.8 " followed by "7\r\n" is handled as one command. Replies are only queued by on_command() and
// go out together in the final flush().
std::size_t PeerSocket::pump() {
    std::size_t handled = 0;
    char buffer[4096];
    while (own_) {
        const ssize_t n = ::recv(own_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            client_closed_ = true;
            break;
        }
        if (n < 0) {
            if (errno == ECONNRESET) {
                client_closed_ = true;
            }
            break;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        input_.append(buffer, static_cast<std::size_t>(n));
        std::size_t line_end;
        while ((line_end = input_.find('\n')) != std::string::npos) {
            std::string line = input_.substr(0, line_end);
            input_.erase(0, line_end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            commands_.push_back(line);
            on_command(line);
            ++handled;
        }
    }
    flush();
    return handled;
}

void PeerSocket::step() {
    flush();
}

void PeerSocket::send_raw(std::string_view bytes) {
    output_.append(bytes);
    flush();
}

void PeerSocket::answer(std::string_view line) {
    output_.append(line);
    output_.append("\r\n");
}

// A short send removes just the bytes accepted. When the socket is full the rest stays queued, in
// order, and the next flush continues there. MSG_NOSIGNAL makes a vanished client an EPIPE result
// instead of a SIGPIPE that would end the process.
void PeerSocket::flush() {
    while (own_ && !output_.empty() && !client_closed_) {
        const ssize_t n =
            ::send(own_.get(), output_.data(), output_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EPIPE || errno == ECONNRESET) {
                client_closed_ = true;
            }
            return;
        }
        output_.erase(0, static_cast<std::size_t>(n));
    }
}

// Output still queued is never sent after this, as pump() and flush() do nothing without own_.
void PeerSocket::close() {
    own_.reset();
}

std::optional<std::int32_t> DioptrePeer::move_in_flight() const {
    if (!in_flight_) {
        return std::nullopt;
    }
    return in_flight_->id;
}

std::optional<float> DioptrePeer::target_in_flight() const {
    if (!in_flight_) {
        return std::nullopt;
    }
    return in_flight_->target;
}

void DioptrePeer::finish_move(bool completed) {
    if (!in_flight_) {
        return;
    }
    if (completed) {
        dioptre_ = in_flight_->target;
    }
    answer(status_line(completed ? "COMPLETE" : "CANCEL", in_flight_->id));
    in_flight_.reset();
    // This is called from outside pump() and step(), so it must flush for itself.
    flush();
}

void DioptrePeer::on_command(std::string_view line) {
    const auto command = parse_command(line);
    // A speed command carries no id and gets no reply; with an id it falls through to the
    // malformed answer.
    if (command && command->keyword == "SETDIOPTRESPEED" && !command->id) {
        speed_ = command->value;
        return;
    }
    if (!command || command->keyword != "SETDIOPTRE" || !command->id) {
        answer(malformed);
        return;
    }
    // Only a well-formed SETDIOPTRE uses up a script entry; speed commands and malformed lines
    // leave the scripts in place.
    MoveAnswer next = default_answer_;
    if (!scripted_.empty()) {
        next = std::move(scripted_.front());
        scripted_.pop_front();
    }
    const std::int32_t id = *command->id;
    // Error and ignore return before the cancel below, so a move already in flight carries on
    // undisturbed.
    switch (next.kind) {
        case MoveAnswer::Kind::error:
            answer(error_line(next.error_code, next.error_message, id));
            return;
        case MoveAnswer::Kind::ignore:
            return;
        default:
            break;
    }
    // A new target replaces the move in flight.
    if (in_flight_) {
        // With move 7 in flight, command 8 yields "CANCEL 7" and then "OK 8".
        answer(status_line("CANCEL", in_flight_->id));
        in_flight_.reset();
    }
    answer(status_line("OK", id));
    in_flight_ = Move{id, command->value, next.kind, next.steps};
    // With 0 steps the move ends here, so its COMPLETE or CANCEL follows the OK in the same flush.
    finish_if_due();
}

void DioptrePeer::step() {
    if (in_flight_ && in_flight_->kind != MoveAnswer::Kind::accept_only) {
        --in_flight_->steps_left;
        finish_if_due();
    }
    flush();
}

// The focus value changes only on completion; until then dioptre() reports the old one.
// Accept-only moves stay until finish_move() or a newer accepted move ends them.
void DioptrePeer::finish_if_due() {
    if (!in_flight_ || in_flight_->kind == MoveAnswer::Kind::accept_only ||
        in_flight_->steps_left > 0) {
        return;
    }
    if (in_flight_->kind == MoveAnswer::Kind::complete) {
        dioptre_ = in_flight_->target;
        answer(status_line("COMPLETE", in_flight_->id));
    } else {
        answer(status_line("CANCEL", in_flight_->id));
    }
    in_flight_.reset();
}

void FNumberPeer::on_command(std::string_view line) {
    const auto command = parse_command(line);
    if (!command || command->keyword != "SETF" || !command->id) {
        answer(malformed);
        return;
    }
    FNumberAnswer next = default_answer_;
    if (!scripted_.empty()) {
        next = std::move(scripted_.front());
        scripted_.pop_front();
    }
    // Recorded for every well-formed SETF, even one answered with an error or not at all.
    last_move_id_ = *command->id;
    Pending pending{*command->id, command->value, std::move(next)};
    if (pending.answer.steps <= 0) {
        send_answer(pending);
    } else {
        pending_.push_back(std::move(pending));
    }
}

// Every waiting answer counts down, but they leave in arrival order. With waits of 3 and 1 steps,
// the second is due after one step yet goes out behind the first, at the third. Its count is then
// below zero, hence the <= test. An answer with 0 steps never enters this queue and can overtake
// it.
void FNumberPeer::step() {
    for (Pending& pending : pending_) {
        --pending.answer.steps;
    }
    while (!pending_.empty() && pending_.front().answer.steps <= 0) {
        send_answer(pending_.front());
        pending_.pop_front();
    }
    flush();
}

// f_number_ changes when the answer is sent, not when the command arrives, and only for ok and
// idle.
void FNumberPeer::send_answer(const Pending& pending) {
    const FNumberAnswer& a = pending.answer;
    switch (a.kind) {
        case FNumberAnswer::Kind::ok:
            f_number_ = pending.f_number;
            answer(status_line("OK", pending.id));
            break;
        case FNumberAnswer::Kind::idle:
            f_number_ = pending.f_number;
            answer(status_line("IDLE", pending.id));
            break;
        case FNumberAnswer::Kind::skip:
            answer(status_line("SKIP", pending.id));
            break;
        case FNumberAnswer::Kind::error:
            answer(error_line(a.error_code, a.error_message, pending.id));
            break;
        case FNumberAnswer::Kind::other_id:
            answer(status_line("OK", a.other_id));
            break;
        case FNumberAnswer::Kind::ignore:
            break;
    }
}

void LightMeasurePeer::send_measure(double value) {
    // %f prints the largest double with 309 digits before the point, so with sign, point, six
    // decimals and CR LF it needs 319 characters and n stays below the buffer size.
    char line[400];
    const int n = std::snprintf(line, sizeof line, "%f\r\n", value);
    send_raw(std::string_view(line, static_cast<std::size_t>(n)));
}

void LightMeasurePeer::step() {
    if (!scripted_.empty()) {
        const std::optional<double> measure = scripted_.front();
        scripted_.pop_front();
        if (measure) {
            send_measure(*measure);
        } else {
            send_no_measure();
        }
    }
    // Also sends output left from earlier when no script entry remains.
    flush();
}

}  // namespace opticsd_sim
