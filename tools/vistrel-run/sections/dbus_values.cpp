/*
 * Turns sd-bus message values into JSON and JSON into sd-bus variants. Reading goes through
 * read_values(), which calls read_one() until nothing is left; read_one() hands containers to
 * read_container(), which calls back into both for what is inside. These functions share the
 * message's read position, so each container that is entered has to be left again before its
 * caller reads on. For sending, check_value() comes first and append_value() second, because the
 * latter picks a D-Bus type without testing ranges or shape itself.
 */
#include "sections/dbus_values.h"

#include <cstring>
#include <optional>
#include <set>

#include "json_checks.h"

namespace Vistrel::runner {

namespace {

using nlohmann::json;

// One basic value of the message's next type.
template <class T>
T read_basic(sd_bus_message* m, char type) {
    // T has to be the C type sd-bus writes for this type code: an int for 'b', not a bool, and a
    // const char* for strings, which then points into the message.
    T v{};
    sd_bus_message_read_basic(m, type, &v);
    return v;
}

std::optional<json> read_one(sd_bus_message* m);

// A variant, struct, dictionary entry or array: the message is at its start.
std::optional<json> read_container(sd_bus_message* m, char type, const char* contents) {
    // The nullopt also ends the loop of whichever caller is collecting values.
    if (sd_bus_message_enter_container(m, type, contents) < 0) {
        return std::nullopt;
    }
    json inner;
    // D-Bus sends a dictionary as an array of entries, so "a{sv}" arrives as type 'a' with
    // contents "{sv}" and must be told apart before the plain array case.
    if (type == 'a' && contents != nullptr && contents[0] == '{') {
        inner = json::object();
        // "{sv}": the entry's contents are what is inside the braces.
        const std::string entry(contents + 1, std::strlen(contents) - 2);
        while (sd_bus_message_enter_container(m, 'e', entry.c_str()) > 0) {
            const auto key = read_one(m);
            const auto value = read_one(m);
            if (key && value) {
                // JSON object keys are strings, so the integer key 5 becomes "5". A key that comes
                // twice keeps its last value.
                inner[key->is_string() ? key->get<std::string>() : key->dump()] = *value;
            }
            // Leaving the entry lets the loop condition look for the next one.
            sd_bus_message_exit_container(m);
        }
    } else if (type == 'a') {
        inner = json::array();
        // read_one() gives nullopt at the end of the array; an empty array stays [] and does not
        // become null.
        while (const auto element = read_one(m)) {
            inner.push_back(*element);
        }
    } else {
        // A variant thus becomes its bare content and a struct of two or more members an array,
        // while a struct of one member becomes that member.
        inner = read_values(m);
    }
    sd_bus_message_exit_container(m);
    return inner;
}

std::optional<json> read_one(sd_bus_message* m) {
    // Peeking does not move the read position. A result of 0 is the end of the message or
    // container and a negative one an error; both end the caller's loop.
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) {
        return std::nullopt;
    }
    switch (type) {
        case 'y':
            return json(read_basic<std::uint8_t>(m, type));
        case 'b':
            return json(read_basic<int>(m, type) != 0);
        case 'n':
            return json(read_basic<std::int16_t>(m, type));
        case 'q':
            return json(read_basic<std::uint16_t>(m, type));
        case 'i':
        case 'h':
            return json(read_basic<std::int32_t>(m, type));
        case 'u':
            return json(read_basic<std::uint32_t>(m, type));
        case 'x':
            return json(read_basic<std::int64_t>(m, type));
        case 't':
            return json(read_basic<std::uint64_t>(m, type));
        case 'd':
            return json(read_basic<double>(m, type));
        case 's':
        case 'o':
        case 'g': {
            // The JSON string copies the text, so it outlives the message.
            const char* v = read_basic<const char*>(m, type);
            return json(v != nullptr ? v : "");
        }
        case 'v':
        case 'r':
        case 'e':
        case 'a':
            return read_container(m, type, contents);
        default:
            // Without the skip the next peek would see the same value again and the caller's loop
            // would not end.
            sd_bus_message_skip(m, nullptr);
            return json();
    }
}

}  // namespace

int append_value(sd_bus_message* m, const json& value) {
    auto variant = [m](char type, const auto& v) {
        const char contents[2] = {type, '\0'};
        int r = sd_bus_message_open_container(m, 'v', contents);
        if (r >= 0) {
            r = sd_bus_message_append_basic(m, type, &v);
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    };
    if (value.is_boolean()) {
        return variant('b', static_cast<int>(value.get<bool>()));
    }
    // is_number() holds for integers too, so this test has to come first: 3 goes out as 'i' and
    // 3.5 as 'd'.
    if (value.is_number_integer()) {
        return variant('i', value.get<std::int32_t>());
    }
    if (value.is_number()) {
        return variant('d', value.get<double>());
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const char* s = text.c_str();
        return variant('s', s);
    }
    const auto& [type, v] = *value.items().begin();
    if (type == "uint32") {
        return variant('u', v.get<std::uint32_t>());
    }
    if (type == "int32") {
        return variant('i', v.get<std::int32_t>());
    }
    if (type == "int64") {
        return variant('x', v.get<std::int64_t>());
    }
    if (type == "double") {
        return variant('d', v.get<double>());
    }
    if (type == "bool") {
        return variant('b', static_cast<int>(v.get<bool>()));
    }
    const std::string text = v.get<std::string>();
    const char* s = text.c_str();
    return variant('s', s);
}

bool fits_int(const json& v, std::int64_t low, std::int64_t high) {
    if (!v.is_number_integer()) {
        return false;
    }
    // A number stored as unsigned is compared as unsigned, since 18446744073709551615 read as
    // int64 would be -1. A negative `low` is not cast, because it would turn into a huge bound and
    // refuse even 3. `high` is cast, so it must not be negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return (low <= 0 || u >= static_cast<std::uint64_t>(low)) &&
               u <= static_cast<std::uint64_t>(high);
    }
    return v.get<std::int64_t>() >= low && v.get<std::int64_t>() <= high;
}

void check_value(const json& value, const std::string& where) {
    // A bare integer is sent as 32 bits: 2147483647 passes, 2147483648 has to be written as
    // {"int64": 2147483648}.
    if (value.is_number_integer() && !fits_int(value, INT32_MIN, INT32_MAX)) {
        bad(where, "is beyond 32 bits; name its type, as {\"int64\": ...}");
    }
    if (value.is_boolean() || value.is_number() || value.is_string()) {
        return;
    }
    static const std::set<std::string> typed = {"uint32", "int32",  "int64",
                                                "double", "string", "bool"};
    // The order matters: the key may be looked at only once the value is known to be an object
    // with one member.
    if (!value.is_object() || value.size() != 1 || typed.count(value.begin().key()) == 0) {
        bad(where, "must be a bool, number or string, or {\"uint32\": 3} and the like");
    }
    const json& v = value.begin().value();
    const std::string& type = value.begin().key();
    // The names were limited to `typed` above, so the last branch is "int64". "double" accepts an
    // integer such as 3 as well.
    const bool fits = type == "string"   ? v.is_string()
                      : type == "bool"   ? v.is_boolean()
                      : type == "double" ? v.is_number()
                      : type == "uint32" ? fits_int(v, 0, UINT32_MAX)
                      : type == "int32"  ? fits_int(v, INT32_MIN, INT32_MAX)
                                         : fits_int(v, INT64_MIN, INT64_MAX);
    if (!fits) {
        bad(where, "does not fit its type \"" + type + "\"");
    }
}

json read_values(sd_bus_message* m) {
    json all = json::array();
    while (const auto value = read_one(m)) {
        all.push_back(*value);
    }
    if (all.empty()) {
        return nullptr;
    }
    // An array that is the message's one value comes back as itself, so it looks the same as
    // several separate values.
    return all.size() == 1 ? all[0] : all;
}

}  // namespace Vistrel::runner
