#pragma once

// Frame metadata ("frame-metadata") to and from JSON objects. A JSON string is a string, an
// integer an int, any other number a float; an array of integers is an int array, any other
// array of numbers (and the empty array) a float array. Write 2.0 for the float 2. An
// object of one member names the alternative itself: {"string": "x"}, {"float": 2},
// {"int": 2}, {"float_array": [1, 2]}, {"int_array": []}.

#include <nlohmann/json.hpp>

#include <string>

#include "vistrel/records.h"

namespace Vistrel::builtin {

inline constexpr const char* kFrameMetadataId = "frame-metadata";

// Throws std::runtime_error naming `where` and the key that does not fit.
frame_metadata metadata_from_json(const nlohmann::json& object, const std::string& where);
nlohmann::json metadata_to_json(const frame_metadata& metadata);

}  // namespace Vistrel::builtin
