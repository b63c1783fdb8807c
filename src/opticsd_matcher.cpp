#include "opticsd_matcher.h"

#include <limits>

namespace opticsd {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view chunk, std::size_t at) {
    while (at < chunk.size() && is_digit(chunk[at])) {
        ++at;
    }
    return at;
}

bool line_end_at(std::string_view chunk, std::size_t at) {
    return at + 1 < chunk.size() && chunk[at] == '\r' && chunk[at + 1] == '\n';
}

}  // namespace

StatusLinePattern::StatusLinePattern(const std::array<std::string_view, 3>& keywords)
    : keywords_(keywords) {
    for (std::string_view keyword : keywords_) {
        starts_keyword_[static_cast<unsigned char>(keyword.front())] = true;
    }
}

std::optional<StatusLineMatch> StatusLinePattern::search(std::string_view chunk,
                                                         std::size_t from) const {
    for (std::size_t start = from; start < chunk.size(); ++start) {
        if (!starts_keyword_[static_cast<unsigned char>(chunk[start])]) {
            continue;
        }
        const std::string_view rest = chunk.substr(start);
        // The tail is the same for every alternative, so the first keyword whose tail
        // matches is the one backtracking would settle on.
        for (std::size_t k = 0; k < keywords_.size(); ++k) {
            if (!rest.starts_with(keywords_[k])) {
                continue;
            }
            const std::size_t space = start + keywords_[k].size();
            if (space >= chunk.size() || chunk[space] != ' ') {
                continue;
            }
            // \d+ is followed by CR, never a digit: only the longest run can match.
            const std::size_t digits_end = skip_digits(chunk, space + 1);
            if (digits_end == space + 1 || !line_end_at(chunk, digits_end)) {
                continue;
            }
            return StatusLineMatch{k, chunk.substr(space + 1, digits_end - space - 1),
                                   digits_end + 2};
        }
    }
    return std::nullopt;
}

std::optional<ErrorLineMatch> ErrorLinePattern::search(std::string_view chunk,
                                                       std::size_t from) const {
    constexpr std::string_view head = "ERR ";
    for (std::size_t start = chunk.find(head, from); start != std::string_view::npos;
         start = chunk.find(head, start + 1)) {
        const std::size_t code_begin = start + head.size();
        const std::size_t code_end = skip_digits(chunk, code_begin);
        if (code_end == code_begin || code_end >= chunk.size() || chunk[code_end] != ' ') {
            continue;
        }
        // `.` stops at the first CR or LF, so the message, the space and the id all lie
        // before it and the line end must sit exactly there.
        const std::size_t message_begin = code_end + 1;
        std::size_t line_end = message_begin;
        while (line_end < chunk.size() && chunk[line_end] != '\r' && chunk[line_end] != '\n') {
            ++line_end;
        }
        if (!line_end_at(chunk, line_end)) {
            continue;
        }
        // Greedy (.+) gives back bytes until " \d+" fits before the line end: the id is
        // the digit run ending there, and the message needs at least one byte.
        std::size_t id_begin = line_end;
        while (id_begin > message_begin && is_digit(chunk[id_begin - 1])) {
            --id_begin;
        }
        if (id_begin == line_end || id_begin < message_begin + 2 || chunk[id_begin - 1] != ' ') {
            continue;
        }
        return ErrorLineMatch{chunk.substr(code_begin, code_end - code_begin),
                              chunk.substr(message_begin, id_begin - 1 - message_begin),
                              chunk.substr(id_begin, line_end - id_begin), line_end + 2};
    }
    return std::nullopt;
}

std::optional<std::int32_t> parse_decimal_int32(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace opticsd
