/*
 * Checks parsed JSON values and converts them to C++ types, throwing an InputError that names the
 * place when a value does not fit. The typed readers test the kind before they convert, so a wrong
 * kind gets our message and not the library's exception. Checks that return nothing simply pass
 * when all is well. Some messages go through bad(), which puts a colon after the place; others are
 * put together on the spot.
 */
#include "json_checks.h"

#include <algorithm>
#include <limits>

namespace Vistrel::runner {

using nlohmann::json;

void bad(const std::string& where, const std::string& what) {
    throw InputError(where + ": " + what);
}

void only_keys(const json& object, const std::set<std::string>& known, const std::string& where) {
    for (const auto& [key, unused] : object.items()) {
        (void)unused;
        if (known.count(key) == 0) {
            bad(where, "unknown key \"" + key + "\"");
        }
    }
}

void object_of(const json& value, const std::set<std::string>& known, const std::string& where) {
    // Must come before the key check: items() also walks an array, with its indices as keys, so
    // [5] would be reported as an unknown key "0".
    if (!value.is_object()) {
        bad(where, "must be an object");
    }
    only_keys(value, known, where);
}

void only_keys(const json& object, const std::vector<std::string>& known, const std::string& where,
               const std::string& listed) {
    for (const auto& [key, unused] : object.items()) {
        (void)unused;
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            std::string names;
            for (const auto& name : known) {
                names += (names.empty() ? "" : ", ") + name;
            }
            throw InputError(where + ": unknown key " + quote(key) + did_you_mean(key, known) +
                             " (" + listed + ": " + names + ")");
        }
    }
}

std::uint64_t frame_of(const json& object, const std::string& where) {
    // The key is looked for first because [] on a const object requires it to exist. A value of
    // 2.0 is no integer and is refused. Anything from 2^63 up turns negative as int64 and is
    // refused as well.
    if (!object.contains("frame") || !object["frame"].is_number_integer() ||
        object["frame"].get<std::int64_t>() < 0) {
        bad(where, "needs \"frame\": a frame index from 0");
    }
    return object["frame"].get<std::uint64_t>();
}

std::string string_of(const json& value, const std::string& where) {
    if (!value.is_string()) {
        bad(where, "must be a string");
    }
    return value.get<std::string>();
}

bool bool_of(const json& value, const std::string& where) {
    if (!value.is_boolean()) {
        bad(where, "must be true or false");
    }
    return value.get<bool>();
}

double number_of(const json& value, const std::string& where) {
    // Integers pass too: 3 is returned as 3.0.
    if (!value.is_number()) {
        bad(where, "must be a number");
    }
    return value.get<double>();
}

std::string type_name(const json& value) {
    return value.type_name();
}

const std::string& require_string(const json& value, const std::string& where) {
    if (!value.is_string()) {
        throw InputError(where + " must be a string, not " + type_name(value));
    }
    // Refers to the string inside `value`, so it is valid only as long as `value` lives unchanged.
    return value.get_ref<const std::string&>();
}

int require_int(const json& value, const std::string& where, int low, int high) {
    // Unsigned and signed values are compared apart, since a negative `low` cast to unsigned would
    // be huge. With the range 1 to 8, 0 takes the unsigned branch and fails on `low`, and -3 fails
    // in the signed one. `high` must not be negative.
    if (!value.is_number_integer()) {
        throw InputError(where + " must be an integer, not " + type_name(value));
    }
    // The parser gives every integer without a '-' as unsigned, 0 too.
    const bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                  (low <= 0 || value.get<std::uint64_t>() >= static_cast<std::uint64_t>(low))
            : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    if (!fits) {
        throw InputError(where + " must be between " + std::to_string(low) + " and " +
                         std::to_string(high));
    }
    return value.get<int>();
}

bool fits_int(const json& value) {
    // Expects an integer. Large unsigned values are compared as they are: read as int64 first,
    // 18446744073709551615 would become -1 and seem to fit.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    }
    const auto v = value.get<std::int64_t>();
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace Vistrel::runner
