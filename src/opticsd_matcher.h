#pragma once

// Line matchers for the answers opticsd sends on its command sockets.
//
// Each matcher finds exactly what its ECMAScript pattern (given below, default flags) finds
// with std::regex_search: the leftmost match at or after the start offset, the groups as
// the backtracking order assigns them, `.` matching any byte but CR and LF, `\d` the ASCII
// digits only, bytes never decoded. Iterating with `end` as the next start gives what
// std::sregex_iterator gives. They allocate nothing and read only the chunk they are given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace opticsd {

// The patterns the matchers stand for.
inline constexpr std::string_view dioptre_ok_regex = "(OK|CANCEL|COMPLETE) (\\d+)\r\n";
inline constexpr std::string_view f_number_ok_regex = "(OK|IDLE|SKIP) (\\d+)\r\n";
inline constexpr std::string_view err_regex = "(ERR) (\\d+) (.+) (\\d+)\r\n";

struct StatusLineMatch {
    std::size_t keyword;  // index of the alternative that matched
    std::string_view id;  // group 2, one or more digits
    std::size_t end;      // offset just past the line's LF
};

// "(K0|K1|K2) (\d+)" CR LF, the alternatives tried in their order.
class StatusLinePattern {
  public:
    explicit StatusLinePattern(const std::array<std::string_view, 3>& keywords);

    std::optional<StatusLineMatch> search(std::string_view chunk, std::size_t from) const;
    std::string_view keyword(std::size_t index) const { return keywords_[index]; }

  private:
    std::array<std::string_view, 3> keywords_;
    std::array<bool, 256> starts_keyword_{};
};

struct ErrorLineMatch {
    std::string_view code;     // group 2
    std::string_view message;  // group 3
    std::string_view move_id;  // group 4
    std::size_t end;           // offset just past the line's LF
};

// "(ERR) (\d+) (.+) (\d+)" CR LF.
class ErrorLinePattern {
  public:
    std::optional<ErrorLineMatch> search(std::string_view chunk, std::size_t from) const;
};

// Calls `on_match` for every match from left to right, each search resuming where the
// previous match ended.
template <typename Pattern, typename OnMatch>
void for_each_match(const Pattern& pattern, std::string_view chunk, OnMatch&& on_match) {
    std::size_t from = 0;
    while (auto match = pattern.search(chunk, from)) {
        on_match(*match);
        from = match->end;
    }
}

// A digit string as a decimal int32; nothing when the value does not fit.
std::optional<std::int32_t> parse_decimal_int32(std::string_view digits);

}  // namespace opticsd
