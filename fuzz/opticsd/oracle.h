#pragma once

// What the parsers must give, worked out with std::regex and std::stod from the very
// patterns and conversion they stand for. A mismatch aborts, so libFuzzer reports it.

#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opticsd_matcher.h"
#include "vistrel/host.h"

#include "check.h"

namespace fuzz_oracle {

using Log = std::vector<std::pair<int, std::string>>;

// Collects every log entry; clear it before each run.
inline Log& captured_log() {
    static Log log;
    return log;
}

inline void capture_log() {
    Vistrel::host::set_log_sink([](int level, std::string_view, std::string_view text) {
        captured_log().emplace_back(level, std::string(text));
    });
}

// The host logs with "%s": an entry ends at its first NUL.
inline Log as_logged(Log log) {
    for (auto& entry : log) {
        entry.second.resize(std::string_view(entry.second).find('\0') == std::string_view::npos
                                ? entry.second.size()
                                : entry.second.find('\0'));
    }
    return log;
}

using fuzz_check::check;
using fuzz_check::mismatch;

// Both ends of a socketpair: `ours` for the socket under test, `peer` for the input.
inline std::pair<int, int> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    return {fds[0], fds[1]};
}

// The log entries the ERR lines of `chunk` give, `prefix` being the text before the id.
inline Log err_log(std::string_view chunk, const std::string& prefix) {
    static const std::regex err{std::string(opticsd::err_regex)};
    Log log;
    for (std::cregex_iterator it(chunk.data(), chunk.data() + chunk.size(), err), end; it != end;
         ++it) {
        log.emplace_back(
            1, prefix + (*it)[4].str() + " (code " + (*it)[2].str() + "): " + (*it)[3].str());
    }
    return log;
}

struct Status {
    std::string keyword;
    std::string digits;
};

inline std::vector<Status> status_lines(const std::regex& pattern, std::string_view chunk) {
    std::vector<Status> found;
    for (std::cregex_iterator it(chunk.data(), chunk.data() + chunk.size(), pattern), end;
         it != end; ++it) {
        found.push_back({(*it)[1].str(), (*it)[2].str()});
    }
    return found;
}

// std::stoi's verdict: the value, or nothing when it is out of range.
inline bool stoi_fits(const std::string& digits, int& value) {
    try {
        value = std::stoi(digits);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

inline std::string out_of_range_log(const Status& s) {
    return "Skipped opticsd response with a move id out of range: " + s.keyword + " " + s.digits;
}

// A socket of the plug-in on one end of a socketpair, the fuzzer's end on the other, and
// log entries captured; made once, it lives as long as the process.
template <class Socket>
struct SocketFixture {
    SocketFixture() {
        auto [ours, theirs] = socket_pair();
        socket = new Socket(ours);
        peer = theirs;
        capture_log();
    }
    Socket* socket;
    int peer;
};

}  // namespace fuzz_oracle
