#pragma once

// Instructions counted by callgrind: the same for the same binary and input whatever else
// the machine is doing, so a growth check on them cannot flake as a timing can, and sees
// only work that grows, not caches that a larger working set outgrows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// Runs this program again under callgrind with `args`, counting only inside functions
// whose name matches `function` (callgrind's --toggle-collect pattern). Empty when valgrind
// cannot be started or the run fails; `why` then says which.
std::optional<std::uint64_t> counted_instructions(const std::string& function,
                                                  const std::vector<std::string>& args,
                                                  std::string& why);

}  // namespace bench_support
