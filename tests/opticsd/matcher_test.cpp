// The line matchers against std::regex with the very patterns they stand for.

#include "opticsd_matcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
using Groups = std::vector<std::string>;

// Gives the same chunk to the line matchers and to std::regex and requires equal groups in equal
// order. Three helpers turn each kind of match into a plain list of strings, without the whole
// match, so that the results compare directly. The fixture holds the patterns and the comparison,
// which is used on hand-picked chunks with known answers and on many random ones. Integer
// conversion is tested apart from this, since the matchers hand out digits as text.
std::vector<Groups> regex_matches(const std::regex& re, std::string_view chunk) {
    std::vector<Groups> found;
    // Works on a pointer range, so a NUL inside the chunk is ordinary input. Each search resumes
    // where the last match ended, so matches never overlap, and the matchers have to agree with
    // that too.
    for (std::cregex_iterator it(chunk.data(), chunk.data() + chunk.size(), re), end; it != end;
         ++it) {
        Groups groups;
        // Starts at 1 because group 0 is the whole match, which the matchers do not report.
        for (std::size_t i = 1; i < it->size(); ++i) {
            groups.push_back((*it)[i].str());
        }
        found.push_back(groups);
    }
    return found;
}

// A match carries its keyword as an index into the pattern; keyword() turns it back into the text
// that the regex captures.
std::vector<Groups> status_matches(const opticsd::StatusLinePattern& pattern,
                                   std::string_view chunk) {
    std::vector<Groups> found;
    opticsd::for_each_match(pattern, chunk, [&](const opticsd::StatusLineMatch& m) {
        found.push_back({std::string(pattern.keyword(m.keyword)), std::string(m.id)});
    });
    return found;
}

// The matcher reports no keyword, so "ERR" is put in front to line up with the regex's first
// group.
std::vector<Groups> err_matches(std::string_view chunk) {
    std::vector<Groups> found;
    opticsd::for_each_match(
        opticsd::ErrorLinePattern{}, chunk, [&](const opticsd::ErrorLineMatch& m) {
            found.push_back(
                {"ERR", std::string(m.code), std::string(m.message), std::string(m.move_id)});
        });
    return found;
}

// Makes a chunk readable in failure messages: line ends as \r and \n, other bytes outside 32 to
// 126 as hex, the rest as they are.
std::string printable(std::string_view chunk) {
    std::string out;
    for (const char ch : chunk) {
        // As a byte, so that the high ones print as two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 32 || c > 126) {
            // A backslash, an x, two digits and the terminator take five bytes, so eight are
            // enough.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class MatcherTest : public ::testing::Test {
  protected:
    // These two differ only in their keywords; each list has to name the same words as the regex
    // it is compared with below.
    const opticsd::StatusLinePattern dioptre_ok{{"OK", "CANCEL", "COMPLETE"}};
    const opticsd::StatusLinePattern f_number_ok{{"OK", "IDLE", "SKIP"}};
    const std::regex dioptre_ok_re{std::string(opticsd::dioptre_ok_regex)};
    const std::regex f_number_ok_re{std::string(opticsd::f_number_ok_regex)};
    const std::regex err_re{std::string(opticsd::err_regex)};

    struct Counts {
        std::size_t dioptre = 0, f_number = 0, err = 0;
    };

    // Compares all three patterns on every chunk, so each is also tried on lines meant for the
    // others. Returns the number of matches, with which a caller can show that the comparison was
    // not between empty lists.
    Counts expect_same_as_regex(std::string_view chunk) {
        const auto dioptre = status_matches(dioptre_ok, chunk);
        const auto f_number = status_matches(f_number_ok, chunk);
        const auto err = err_matches(chunk);
        EXPECT_EQ(dioptre, regex_matches(dioptre_ok_re, chunk)) << printable(chunk);
        EXPECT_EQ(f_number, regex_matches(f_number_ok_re, chunk)) << printable(chunk);
        EXPECT_EQ(err, regex_matches(err_re, chunk)) << printable(chunk);
        return {dioptre.size(), f_number.size(), err.size()};
    }
};

// A chunk with the groups expected from the dioptre status pattern and from the error pattern; an
// empty list means no match.
struct TrickyChunk {
    std::string_view chunk;
    std::vector<Groups> dioptre_ok;
    std::vector<Groups> err;
};

// An error message reaches as far as it can: in "ERR 1 a 2 3" it is "a 2" and the id is 3. It
// needs at least one character between its two separating spaces, so "ERR 1  2" fails while three
// spaces give the message " ". A status line may start in the middle of other text, as in
// "CANCELOK 3", but must end in exactly "\r\n". The entry with a NUL needs the sv suffix and an
// explicit length, or both strings would stop at it.
const TrickyChunk tricky_chunks[] = {
    {"OK 3\r\nCOMPLETE 3\r\n", {{"OK", "3"}, {"COMPLETE", "3"}}, {}},
    {"ERR 4 Motor busy 9\r\n", {}, {{"ERR", "4", "Motor busy", "9"}}},
    {"OK OK 1\r\n", {{"OK", "1"}}, {}},
    {"CANCELOK 3\r\n", {{"OK", "3"}}, {}},
    {"OK 1CANCEL 2\r\n", {{"CANCEL", "2"}}, {}},
    {"COMPLETE 1OK 2\r\nCANCEL 3\r\n", {{"OK", "2"}, {"CANCEL", "3"}}, {}},
    {"xx\x01OK 5\r\nyy\r\n", {{"OK", "5"}}, {}},
    {"OK 007\r\n", {{"OK", "007"}}, {}},
    {"COMPLETE 12\r\r\n", {}, {}},
    {"OK 1", {}, {}},
    {"2\r\n", {}, {}},
    {"OK 12a\r\nOK -1\r\nOK  1\r\nok 1\r\nOK 1\nOK 1\r", {}, {}},
    {"OK \xd9\xa1\r\n", {}, {}},
    {"ERR 1 a 2 3\r\n", {}, {{"ERR", "1", "a 2", "3"}}},
    {"ERR 1  2\r\n", {}, {}},
    {"ERR 1 2\r\n", {}, {}},
    {"ERR 1   2\r\n", {}, {{"ERR", "1", " ", "2"}}},
    {"ERR 12 m 34 56\r\n", {}, {{"ERR", "12", "m 34", "56"}}},
    {"ERR 1 x 2\r\nERR 3 y 4\r\n", {}, {{"ERR", "1", "x", "2"}, {"ERR", "3", "y", "4"}}},
    {"ERR 1 ERR 2 m 3\r\n", {}, {{"ERR", "1", "ERR 2 m", "3"}}},
    {"ERR 1 x OK 2\r\n", {{"OK", "2"}}, {{"ERR", "1", "x OK", "2"}}},
    {"ERR 1 m 2\rERR 3 n 4\r\n", {}, {{"ERR", "3", "n", "4"}}},
    {"ERR 1 a\r\n 2\r\n", {}, {}},
    {"ERRR 1 m 2\r\nEERR 5 m 6\r\n\n", {}, {{"ERR", "5", "m", "6"}}},
    {"ERR 1 \xff\0z 2\r\n"sv, {}, {{"ERR", "1", std::string("\xff\0z", 3), "2"}}},
    {"ERR 7 OK 8\r\n", {{"OK", "8"}}, {{"ERR", "7", "OK", "8"}}},
    {"", {}, {}},
    {"\r\n", {}, {}},
};

TEST_F(MatcherTest, TrickyChunksGiveTheExpectedGroupsLikeTheRegex) {
    for (const TrickyChunk& c : tricky_chunks) {
        EXPECT_EQ(status_matches(dioptre_ok, c.chunk), c.dioptre_ok) << printable(c.chunk);
        EXPECT_EQ(err_matches(c.chunk), c.err) << printable(c.chunk);
        // Ties the regex to the same expectations, so a wrong entry in the table cannot pass
        // unnoticed.
        expect_same_as_regex(c.chunk);
    }
}

TEST_F(MatcherTest, FNumberKeywordsFollowTheirOwnAlternation) {
    // COMPLETE is no keyword here, so its line gives nothing. "IDLEOK 2" and "SKIPIDLE 4" match
    // from the later word, the one directly followed by a space and the number.
    const std::pair<std::string_view, std::vector<Groups>> cases[] = {
        {"SKIP 2\r\n", {{"SKIP", "2"}}},
        {"OK 1\r\nIDLE 2\r\n", {{"OK", "1"}, {"IDLE", "2"}}},
        {"IDLEOK 2\r\nCOMPLETE 3\r\nSKIPIDLE 4\r\n", {{"OK", "2"}, {"IDLE", "4"}}},
    };
    for (const auto& [chunk, expected] : cases) {
        EXPECT_EQ(status_matches(f_number_ok, chunk), expected) << printable(chunk);
        expect_same_as_regex(chunk);
    }
}

// Chunks made of almost-lines: each part of a line is usually right and sometimes not, with
// noise between lines, so that both the matches and the near misses are frequent.
class ChunkGenerator {
  public:
    std::string next() {
        std::string chunk;
        // Both ends are included, so empty chunks occur as well.
        const std::size_t size = pick(std::size_t{0}, std::size_t{128});
        while (chunk.size() < size) {
            if (chance(4)) {
                chunk += one_of(noise);
            } else {
                append_line(chunk);
            }
        }
        // The loop stops at or beyond `size`, so this only ever cuts. The cut can fall inside a
        // line, which yields the truncated tails a fixed-size read would give.
        chunk.resize(size);
        return chunk;
    }

  private:
    // Repeats act as weights: three of eleven picks are "ERR". The misspelt and doubled ones give
    // near misses and matches that start late.
    static constexpr std::string_view keywords[] = {
        "OK", "CANCEL", "COMPLETE", "IDLE", "SKIP", "ERR", "ERR", "ERR", "ER", "OKOK", "ok"};
    // The sv suffix keeps the NUL entry one character long; without it the entry would be empty.
    static constexpr std::string_view noise[] = {
        " ",        "  ",   "\r\n", "\r", "\n", "x", "Motor busy", "\xff",      "\x80",
        "\xd9\xa1", "\0"sv, "\t",   "E",  "C",  "K", "1",          "2147483648"};
    // Four of these nine endings are the valid one.
    static constexpr std::string_view ends[] = {"\r\n", "\r\n",   "\r\n", "\r\n", "\r",
                                                "\n",   "\r\r\n", "\n\r", ""};

    void append_line(std::string& chunk) {
        const std::string_view keyword = one_of(keywords);
        chunk += keyword;
        chunk += separator();
        chunk += number();
        if (keyword == "ERR") {
            chunk += separator();
            // With no words the line has nothing between its two numbers, which is a near miss
            // unless a doubled separator supplies a message.
            const std::size_t words = pick(std::size_t{0}, std::size_t{3});
            for (std::size_t w = 0; w < words; ++w) {
                chunk += chance(3) ? number() : std::string(one_of(noise));
                chunk += separator();
            }
            chunk += number();
        }
        chunk += one_of(ends);
    }

    // Right seven times out of eight; otherwise missing or doubled with equal odds.
    std::string_view separator() { return chance(8) ? (chance(2) ? "" : "  ") : " "; }

    // One in ten is missing or negative. Of the others, one in ten has 10 to 14 digits, enough to
    // exceed 32 bits, which must not matter to a matcher that only copies text. Leading zeros can
    // occur.
    std::string number() {
        if (chance(10)) {
            return chance(2) ? "" : "-1";
        }
        std::string digits;
        const std::size_t count = chance(10) ? pick(std::size_t{10}, std::size_t{14})
                                             : pick(std::size_t{1}, std::size_t{4});
        for (std::size_t i = 0; i < count; ++i) {
            digits += static_cast<char>('0' + pick(0, 9));
        }
        return digits;
    }

    // Both bounds are included, which is why one_of() passes N - 1.
    template <typename T>
    T pick(T low, T high) {
        return std::uniform_int_distribution<T>(low, high)(random_);
    }
    bool chance(int one_in) { return pick(1, one_in) == 1; }
    template <std::size_t N>
    std::string_view one_of(const std::string_view (&choices)[N]) {
        return choices[pick(std::size_t{0}, N - 1)];
    }

    // A fixed seed, so a failing chunk comes up again on the next run with the same standard
    // library.
    std::mt19937 random_{20240611};
};

TEST_F(MatcherTest, RandomChunksMatchLikeTheRegex) {
    ChunkGenerator generator;
    Counts total;
    // Stops at the first chunk that differs, so that one mismatch does not flood the output.
    for (int i = 0; i < 20000 && !HasFailure(); ++i) {
        const Counts found = expect_same_as_regex(generator.next());
        total.dioptre += found.dioptre;
        total.f_number += found.f_number;
        total.err += found.err;
    }
    // The mix must actually produce lines, or the comparison proves little.
    EXPECT_GT(total.dioptre, 10000u);
    EXPECT_GT(total.f_number, 10000u);
    // The floor is lower because an error line needs two numbers and a message to come out right,
    // not just one number.
    EXPECT_GT(total.err, 3000u);
}

TEST(DecimalInt32, ConvertsWhatFitsAndRefusesTheRest) {
    // Size is judged by value, not by length: thirty digits with leading zeros still give
    // 2147483647, while one more than that is refused rather than wrapped.
    const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
        {"0", 0},
        {"7", 7},
        {"2147483647", 2147483647},
        {"000000000000000000002147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
    };
    for (const auto& [digits, expected] : cases) {
        EXPECT_EQ(opticsd::parse_decimal_int32(digits), expected) << digits;
    }
}

}  // namespace
