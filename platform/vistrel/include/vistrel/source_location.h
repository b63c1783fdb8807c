#pragma once

#include <cstdint>

namespace Vistrel {

// The caller's place in the source, taken through default arguments. Our own small type
// because not every compiler we build with has std::source_location.
struct SourceLocation {
    const char* file = "";
    const char* function = "";
    std::uint_least32_t line = 0;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            const char* function = __builtin_FUNCTION(),
                                            std::uint_least32_t line = __builtin_LINE()) {
        return SourceLocation{file, function, line};
    }
};

}  // namespace Vistrel
