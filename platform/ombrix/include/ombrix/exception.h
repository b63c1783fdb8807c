#pragma once

// The framework's errors. Each is also the matching standard exception, and what() is
// "file:line: message" with the place that raised it. The D-Bus transport replies to a
// failed request with the error's D-Bus name (error_name(), listed in platform/ombrix's
// README) and what() as the text.

#include <boost/exception_ptr.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ombrix {

// The caller's place in the source, taken through default arguments (not every compiler
// we build with has std::source_location).
struct SourceLocation {
    const char* file = "";
    std::uint_least32_t line = 0;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) {
        return SourceLocation{file, line};
    }
};

// D-Bus error names of the framework's errors.
namespace error_names {
inline constexpr const char* range_error = "com.velk.Ombrix.Error.RangeError";
inline constexpr const char* invalid_argument = "com.velk.Ombrix.Error.InvalidArgument";
inline constexpr const char* invalid_state = "com.velk.Ombrix.Error.InvalidState";
inline constexpr const char* implement_me = "com.velk.Ombrix.Error.ImplementMe";
inline constexpr const char* internal_error = "com.velk.Ombrix.Error.InternalError";
// Any other exception out of a method.
inline constexpr const char* failed = "com.velk.Ombrix.Error.Failed";
}  // namespace error_names

class exception {
  public:
    virtual ~exception() = default;

    const std::string& message() const { return message_; }
    const std::string& file() const { return file_; }
    unsigned line() const { return line_; }

    virtual const char* error_name() const = 0;
    // "file:line: message", as what() of the standard side.
    virtual const char* text() const noexcept = 0;
    // A copy of the error as its own type. A future keeps only a standard base of an
    // exception it captures itself, so the framework hands it this instead.
    virtual boost::exception_ptr capture() const = 0;

    static std::string format(const std::string& message, const SourceLocation& where);

  protected:
    exception(std::string message, const SourceLocation& where);

  private:
    std::string message_;
    std::string file_;
    unsigned line_;
};

namespace detail {

template <class Self, class Standard>
class error : public Standard, public exception {
  public:
    explicit error(const std::string& message,
                   const SourceLocation& where = SourceLocation::current())
        : Standard(exception::format(message, where)), exception(message, where) {}

    const char* text() const noexcept override { return this->what(); }
    boost::exception_ptr capture() const override {
        return boost::copy_exception(static_cast<const Self&>(*this));
    }
};

}  // namespace detail

class range_error : public detail::error<range_error, std::range_error> {
  public:
    using error::error;
    const char* error_name() const override { return error_names::range_error; }
};

class invalid_argument : public detail::error<invalid_argument, std::invalid_argument> {
  public:
    using error::error;
    const char* error_name() const override { return error_names::invalid_argument; }
};

class invalid_state_error : public detail::error<invalid_state_error, std::logic_error> {
  public:
    using error::error;
    const char* error_name() const override { return error_names::invalid_state; }
};

class implement_me : public detail::error<implement_me, std::logic_error> {
  public:
    using error::error;
    const char* error_name() const override { return error_names::implement_me; }
};

class internal_error : public detail::error<internal_error, std::logic_error> {
  public:
    using error::error;
    const char* error_name() const override { return error_names::internal_error; }
};

namespace common {

// A condition the framework cannot go on without. Raises internal_error naming the
// condition ("Assertion failed: reg") at the caller's place.
void ombrix_hard_assert(bool condition, const char* condition_text,
                        const SourceLocation& where = SourceLocation::current());

}  // namespace common
}  // namespace ombrix
