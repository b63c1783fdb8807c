#pragma once

#include <sstream>

namespace Vistrel {

// Levels: 1 a failed operation, 2 a problem worked around, 3 information, 4 traces.
// An entry above the threshold is dropped before anything is formatted.
void logger(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether an entry of that level would be kept.
bool log_enabled(int level);

// Everything streamed into one ilog becomes one log entry when the ilog is destroyed. One
// above the threshold is a failed stream from the start, so nothing streamed is formatted.
class ilog : public std::ostringstream {
  public:
    explicit ilog(int level) : level_(level) {
        if (!log_enabled(level)) {
            setstate(std::ios::badbit);
        }
    }
    ~ilog() override;

  private:
    int level_;
};

}  // namespace Vistrel
