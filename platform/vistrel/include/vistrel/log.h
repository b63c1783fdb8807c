#pragma once

#include <sstream>

namespace Vistrel {

// Levels: 1 a failed operation, 2 a problem worked around, 3 information, 4 traces.
void logger(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Everything streamed into one ilog becomes one log entry when the ilog is destroyed.
class ilog : public std::ostringstream {
  public:
    explicit ilog(int level) : level_(level) {}
    ~ilog() override;

  private:
    int level_;
};

}  // namespace Vistrel
