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

float to_float(const nlohmann::json& value, const std::string& where) {
    const double v = value.get<double>();
    if (!(std::fabs(v) <= FLT_MAX)) {
        throw std::runtime_error(where + " is out of float range");
    }
    return static_cast<float>(v);
}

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

}  // namespace

frame_metadata metadata_from_json(const nlohmann::json& object, const std::string& where) {
    if (!object.is_object()) {
        throw std::runtime_error(where + " must be an object of metadata entries");
    }
    frame_metadata result;
    for (const auto& [key, value] : object.items()) {
        const std::string at = where + " \"" + key + "\"";
        if (value.is_string()) {
            result[key] = value.get<std::string>();
        } else if (value.is_number_integer()) {
            result[key] = to_int(value, at);
        } else if (value.is_number()) {
            result[key] = to_float(value, at);
        } else if (value.is_array()) {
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
            throw std::runtime_error(at + " must be a string, a number or an array of numbers");
        }
    }
    return result;
}

nlohmann::json metadata_to_json(const frame_metadata& metadata) {
    // Sorted, so that the lines do not depend on the map's order.
    std::map<std::string, const frame_metadata_value*> sorted;
    for (const auto& [key, value] : metadata) {
        sorted.emplace(key, &value);
    }
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, value] : sorted) {
        result[key] = std::visit(
            [](const auto& v) -> nlohmann::json {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, float>) {
                    return codec::shortest_decimal(v);
                } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                    nlohmann::json list = nlohmann::json::array();
                    for (const float f : v) {
                        list.push_back(codec::shortest_decimal(f));
                    }
                    return list;
                } else {
                    return v;
                }
            },
            *value);
    }
    return result;
}

}  // namespace Vistrel::builtin
