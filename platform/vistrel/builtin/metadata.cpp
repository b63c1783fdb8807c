/*
 * Converts frame metadata from JSON objects and back. On the way in, the JSON type of each member
 * selects the alternative, unless the member is itself an object, whose single key then selects
 * it; both routes pass numbers through the same range checks, and the first misfit throws. On the
 * way out no tags are written, so an empty int array becomes [], which would be read back as a
 * float array.
 */
#include "vistrel/builtin/metadata.h"

#include "vistrel/record_codec.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace Vistrel::builtin {

namespace {

const char* const kTagList = "\"string\", \"float\", \"int\", \"float_array\", \"int_array\"";

// Callers have already checked that the value is a number. The range is tested on the double,
// because converting one beyond the float range is undefined: 1e39 throws, while 0.1 just becomes
// the nearest float.
float to_float(const nlohmann::json& value, const std::string& where) {
    const double v = value.get<double>();
    if (!(std::fabs(v) <= static_cast<double>(FLT_MAX))) {
        throw std::runtime_error(where + " is out of float range");
    }
    return static_cast<float>(v);
}

// Expects a JSON integer. Unsigned values are compared as unsigned, since 18446744073709551615
// read as a signed 64-bit number would be -1 and pass the test.
std::int32_t to_int(const nlohmann::json& value, const std::string& where) {
    const bool fits =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
            : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) {
        throw std::runtime_error(where + " is out of 32-bit range");
    }
    return value.get<std::int32_t>();
}

// {"int": 2}, {"float_array": []}, ...: the alternative named, whatever the JSON looks like.
frame_metadata_value tagged_value(const nlohmann::json& object, const std::string& at) {
    if (object.size() != 1) {
        throw std::runtime_error(at + " must name one alternative: " + kTagList);
    }
    const std::string tag = object.begin().key();
    const nlohmann::json& value = object.begin().value();
    const std::string in = at + " \"" + tag + "\"";
    // Checks the whole array before anything is converted. Integers are accepted for a float
    // array, but 2.0 is not accepted for an int array.
    auto numbers = [&](bool integers) {
        if (!value.is_array()) {
            throw std::runtime_error(in + " must be an array");
        }
        for (const auto& element : value) {
            if (integers ? !value.empty() && !element.is_number_integer() : !element.is_number()) {
                throw std::runtime_error(
                    in + (integers ? " must hold integers only" : " must hold numbers only"));
            }
        }
    };
    if (tag == "string") {
        if (!value.is_string()) {
            throw std::runtime_error(in + " must be a string");
        }
        return value.get<std::string>();
    }
    // Accepts integers as well, so {"float": 2} gives the float 2, where a bare 2 would give an
    // int.
    if (tag == "float") {
        if (!value.is_number()) {
            throw std::runtime_error(in + " must be a number");
        }
        return to_float(value, in);
    }
    if (tag == "int") {
        // This tests how the number is stored, not its value: 2.0 is refused although it is whole.
        if (!value.is_number_integer()) {
            throw std::runtime_error(in + " must be an integer");
        }
        return to_int(value, in);
    }
    if (tag == "float_array") {
        numbers(false);
        std::vector<float> floats;
        for (const auto& element : value) {
            floats.push_back(to_float(element, in));
        }
        return floats;
    }
    if (tag == "int_array") {
        numbers(true);
        std::vector<std::int32_t> ints;
        for (const auto& element : value) {
            ints.push_back(to_int(element, in));
        }
        return ints;
    }
    throw std::runtime_error(at + " names no alternative (" + kTagList + ")");
}

}  // namespace

frame_metadata metadata_from_json(const nlohmann::json& object, const std::string& where) {
    if (!object.is_object()) {
        throw std::runtime_error(where + " must be an object of metadata entries");
    }
    // The map is filled locally and returned only when every entry fits, so a caller never gets
    // part of one.
    frame_metadata result;
    for (const auto& [key, value] : object.items()) {
        const std::string at = where + " \"" + key + "\"";
        if (value.is_object()) {
            result[key] = tagged_value(value, at);
        } else if (value.is_string()) {
            result[key] = value.get<std::string>();
        } else if (value.is_number_integer()) {
            result[key] = to_int(value, at);
        } else if (value.is_number()) {
            result[key] = to_float(value, at);
        } else if (value.is_array()) {
            // One element that is not an integer makes the whole array float: [1, 2] gives ints,
            // [1, 2.5] gives floats. An empty array starts out false and so becomes a float array.
            bool integers = !value.empty();
            for (const auto& element : value) {
                if (!element.is_number()) {
                    throw std::runtime_error(at + " must hold numbers only");
                }
                integers = integers && element.is_number_integer();
            }
            if (integers) {
                std::vector<std::int32_t> ints;
                for (const auto& element : value) {
                    ints.push_back(to_int(element, at));
                }
                result[key] = std::move(ints);
            } else {
                std::vector<float> floats;
                for (const auto& element : value) {
                    floats.push_back(to_float(element, at));
                }
                result[key] = std::move(floats);
            }
        } else {
            // Null and booleans end up here.
            throw std::runtime_error(at +
                                     " must be a string, a number, an array of numbers or a "
                                     "tagged alternative");
        }
    }
    return result;
}

nlohmann::json metadata_to_json(const frame_metadata& metadata) {
    // Sorted, so that the lines do not depend on the map's order.
    std::map<std::string, const frame_metadata_value*> sorted;
    for (const auto& [key, value] : metadata) {
        // Holds pointers into `metadata`, which outlives this local map, so no value is copied for
        // the sorting.
        sorted.emplace(key, &value);
    }
    // Made an object explicitly, so that empty metadata gives {} and not null.
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, value] : sorted) {
        result[key] = std::visit(
            [](const auto& v) -> nlohmann::json {
                using T = std::decay_t<decltype(v)>;
                // The library stores a float as a double, in which 0.1f is 0.10000000149011612, so
                // floats go through the codec's conversion. Float arrays need it for each element.
                if constexpr (std::is_same_v<T, float>) {
                    return codec::shortest_decimal(v);
                } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                    nlohmann::json list = nlohmann::json::array();
                    for (const float f : v) {
                        list.push_back(codec::shortest_decimal(f));
                    }
                    return list;
                } else {
                    // Strings, ints and int arrays convert exactly as they are.
                    return v;
                }
            },
            *value);
    }
    return result;
}

}  // namespace Vistrel::builtin
