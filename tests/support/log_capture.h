/*
 * Routes the host's log sink into a vector for as long as the object lives, keeping level and text
 * and dropping the block name.
 */
#pragma once

// Collects the log entries made while it exists.

#include <string>
#include <vector>

#include "vistrel/host.h"

struct CapturedLog {
    int level;
    std::string text;

    bool operator==(const CapturedLog&) const = default;
};

class LogCapture {
  public:
    LogCapture() {
        Vistrel::host::set_log_sink([this](int level, std::string_view, std::string_view text) {
            entries.push_back({level, std::string(text)});
        });
    }
    // Detaches first, because the sink holds this object's address.
    ~LogCapture() { Vistrel::host::set_log_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLog> entries;
};
