#pragma once

// How many descriptors the process holds, for tests that a block, a connection or a
// pipeline gives back every one it opened.

#include <cstddef>
#include <filesystem>

namespace vistrel_test {

// Counts /proc/self/fd, the listing's own descriptor included: compare two counts, never
// one against a constant.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

}  // namespace vistrel_test
