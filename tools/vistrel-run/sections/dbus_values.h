#pragma once

// JSON values as D-Bus values and back, for a scripted client of the blocks' API objects. A
// value to send is b for true/false, i for an integer, d for another number, s for a
// string; {"uint32": 3}, {"int32": 3}, {"int64": 3}, {"double": 3}, {"string": ""},
// {"bool": true} name the type.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Vistrel::runner {

// Whether `v` is an integer from `low` to `high`, however JSON stored it.
bool fits_int(const nlohmann::json& v, std::int64_t low, std::int64_t high);

// A value that append_value() can send, else "where: ..." as an InputError.
void check_value(const nlohmann::json& value, const std::string& where);

// A checked value appended as a variant of its D-Bus type; sd-bus's result.
int append_value(sd_bus_message* m, const nlohmann::json& value);

// The rest of a message (or of a container) as JSON: one value as itself, several as an
// array; dictionaries as objects, variants as their contents.
nlohmann::json read_values(sd_bus_message* m);

}  // namespace Vistrel::runner
