#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// A D-Bus object path: "/" or "/" followed by elements of [A-Za-z0-9_], separated by
// single slashes, with no trailing slash. A default-constructed path is empty (no path).
class ObjectPath {
  public:
    ObjectPath() = default;
    // Raises invalid_argument ("String is not a valid ObjectPath") for anything else.
    explicit ObjectPath(std::string path);

    static bool is_valid(std::string_view path);

    const std::string& str() const { return path_; }
    bool empty() const { return path_.empty(); }
    bool operator==(const ObjectPath&) const = default;

  private:
    std::string path_;
};

}  // namespace ombrix
