/*
 * Checks strings against the D-Bus object path syntax and throws on a bad one, so that a path
 * built from a string is valid.
 */
#include "ombrix/object_path.h"

#include "ombrix/exception.h"

namespace ombrix {

ObjectPath::ObjectPath(std::string path) : path_(std::move(path)) {
    if (!is_valid(path_)) {
        throw invalid_argument("String is not a valid ObjectPath");
    }
}

bool ObjectPath::is_valid(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    if (path.size() == 1) {
        return true;
    }
    // True right after a slash. Another slash then means an empty element, as in "/a//b", and the
    // end of the string a trailing slash, as in "/a/".
    bool element_empty = true;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            if (element_empty) {
                return false;
            }
            element_empty = true;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_') {
            element_empty = false;
        } else {
            return false;
        }
    }
    return !element_empty;
}

}  // namespace ombrix
