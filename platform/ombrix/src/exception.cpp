/*
 * Implements the base exception, which takes its text and source location separately, a shared
 * inline executor, and a hard assertion that reports a false condition by throwing internal_error.
 */
#include "ombrix/exception.h"

#include "ombrix/future.h"

namespace ombrix {

exception::exception(std::string message, const SourceLocation& where)
    : message_(std::move(message)), file_(where.file), line_(where.line) {}

std::string exception::format(const std::string& message, const SourceLocation& where) {
    return std::string(where.file) + ":" + std::to_string(where.line) + ": " + message;
}

inline_executor& the_inline_executor() {
    static inline_executor executor;
    return executor;
}

namespace common {

void ombrix_hard_assert(bool condition, const char* condition_text, const SourceLocation& where) {
    if (!condition) {
        throw internal_error(std::string("Assertion failed: ") + condition_text, where);
    }
}

}  // namespace common
}  // namespace ombrix
