/*
 * Builds the text parts of error messages. Characters pass one at a time through escape_control,
 * which quote and one_line share, so both show a control character the same way. For misspelt
 * names, did_you_mean asks nearest, which folds case, measures each candidate with distance and
 * keeps the closest within a limit that grows with the length of the name. Nothing here keeps
 * state between calls.
 */
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Vistrel::runner {

namespace {

void escape_control(char c, std::string& out) {
    // Without the cast, a plain char that is signed would make UTF-8 bytes from 0x80 up negative,
    // so they would pass the test below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        out += hex;
    } else {
        out += c;
    }
}

std::string folded(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Edits from one to the other, a swap of two neighbours counting as one.
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Swap of neighbours: for "ab" and "ba", d[2][2] would be 2 by the three edits above,
            // but d[0][0] + 1 makes it 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string quote(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else {
            escape_control(c, result);
        }
    }
    return result + "\"";
}

std::string one_line(std::string_view message) {
    std::string result;
    for (const char c : message) {
        escape_control(c, result);
    }
    return result;
}

std::string nearest(std::string_view given, const std::vector<std::string>& known) {
    // Names are short; beyond this a misspelling is not what the input is.
    constexpr std::size_t kLongest = 200;
    if (given.empty() || given.size() > kLongest) {
        return "";
    }
    const std::string wanted = folded(given);
    std::string best;
    // One more than the largest distance accepted, since the test below is strict: 3 letters allow
    // 1 edit, 9 letters allow 3. On a tie the earlier name stays.
    std::size_t best_distance = std::max<std::size_t>(1, wanted.size() / 3) + 1;
    for (const std::string& name : known) {
        // An exact match is no suggestion, but a name that differs only in case has distance 0 and
        // is offered.
        if (name == given || name.size() > kLongest) {
            continue;
        }
        const std::string candidate = folded(name);
        std::size_t d = distance(wanted, candidate);
        // A name given without its suffix ("trigger" for "trigger_in").
        if (wanted.size() >= 3 && candidate.rfind(wanted, 0) == 0) {
            // "trigger" to "trigger_in" is 3 edits where 7 letters allow 2, so without this cap
            // the name would be missed.
            d = std::min<std::size_t>(d, 1);
        }
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

std::string did_you_mean(std::string_view given, const std::vector<std::string>& known) {
    const std::string name = nearest(given, known);
    return name.empty() ? "" : "; did you mean " + quote(name) + "?";
}

std::string joined(const std::vector<std::string>& names) {
    std::string result;
    for (const auto& name : names) {
        result += (result.empty() ? "" : ", ") + name;
    }
    return result.empty() ? "none" : result;
}

}  // namespace Vistrel::runner
