#pragma once

// The checks of JSON values that the pipeline file and every section share. Each fault is an
// InputError whose message says where it is.
//
// Two styles of message, as the file's readers have always written them: the pipeline's own
// keys say "blocks[0].name must be a string, not number"; a section's parts say
// "\"requests\"[0]: must be an object" (bad()), and the runner names the section before it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages.h"

namespace Vistrel::runner {

// "where: what".
[[noreturn]] void bad(const std::string& where, const std::string& what);

// The first key of `object` not among `known`: "where: unknown key \"k\"".
void only_keys(const nlohmann::json& object, const std::set<std::string>& known,
               const std::string& where);

// `value` as an object of the `known` keys: "where: must be an object" when it is none.
void object_of(const nlohmann::json& value, const std::set<std::string>& known,
               const std::string& where);

// For the pipeline's own objects: the nearest known key is offered, and the message lists
// them all after `listed` ("a block's keys"), in the order given.
void only_keys(const nlohmann::json& object, const std::vector<std::string>& known,
               const std::string& where, const std::string& listed);

// Each item of the array `list`, with its place for messages: name[0], name[1], ...;
// "name: must be an array" (or `not_array`) when it is none.
template <class Read>
void each_item(const nlohmann::json& list, const std::string& name, Read&& read,
               const char* not_array = "must be an array") {
    if (!list.is_array()) {
        bad(name, not_array);
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
        read(list[k], name + "[" + std::to_string(k) + "]");
    }
}

// A section event's "frame": "where: needs \"frame\": a frame index from 0".
std::uint64_t frame_of(const nlohmann::json& object, const std::string& where);

// A section's typed values: "where: must be a string", "... true or false", "... a number".
std::string string_of(const nlohmann::json& value, const std::string& where);
bool bool_of(const nlohmann::json& value, const std::string& where);
double number_of(const nlohmann::json& value, const std::string& where);

// The pipeline's typed values: "where must be a string, not array" and the like.
std::string type_name(const nlohmann::json& value);
const std::string& require_string(const nlohmann::json& value, const std::string& where);
// "where must be between low and high" outside the range.
int require_int(const nlohmann::json& value, const std::string& where, int low, int high);

// Whether a JSON integer fits an int.
bool fits_int(const nlohmann::json& value);

}  // namespace Vistrel::runner
