#pragma once

#include <string_view>
#include <variant>

namespace Vistrel {

using DebugValue = std::variant<int, float, bool>;

// Named values a block reports for inspection (the runner shows them, tests read them).
class DebugSink {
  public:
    virtual ~DebugSink() = default;
    virtual void flush() {}
    virtual void set(std::string_view key, DebugValue value) = 0;
};

DebugSink& debug_data();

}  // namespace Vistrel
