#pragma once

// Pieces of the runner's messages: the error that carries them, a file's text quoted so that
// a message stays one line, and the nearest known name offered for a misspelt one.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Vistrel::runner {

// Names the runner's own log entries.
inline const std::string kRunnerName = "vistrel-run";

// Bad input from the user: the runner prints the message and exits with status 2.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `text` in double quotes, with quotes, backslashes and control characters escaped
// ("a\nb" for a newline, \x01 for the others).
std::string quote(std::string_view text);

// A message as one line: its control characters escaped as quote() does, the quotes and
// backslashes left as they are.
std::string one_line(std::string_view message);

// The known name nearest to `given` (case aside, a few letters added, dropped, changed or
// swapped), or "" when none is near enough to be what was meant.
std::string nearest(std::string_view given, const std::vector<std::string>& known);

// "; did you mean \"FovReader\"?" for the nearest known name, or "".
std::string did_you_mean(std::string_view given, const std::vector<std::string>& known);

// "a, b, c", or "none".
std::string joined(const std::vector<std::string>& names);

}  // namespace Vistrel::runner
