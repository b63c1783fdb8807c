#pragma once

// What the runtime throws.

#include <stdexcept>

namespace Vistrel::runtime {

// A problem the runtime found: a library that does not load, an unknown block type or
// name, a refused connection. The message says what and where.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace Vistrel::runtime
