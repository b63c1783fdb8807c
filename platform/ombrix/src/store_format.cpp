// The stored-properties format: a small versioned text that names what it holds.
//
//   ombrix-properties 1
//   com.velk.BackgroundAppearance MaskImpact d 0.5
//   com.velk.BackgroundAppearance InvertMask b false
//   end
//
// One line per value a client wrote: interface, property, type letter, value (doubles in
// their shortest exact decimal form). Values never written are not stored, so the defaults
// of the day apply to them. The "end" line tells a whole file from a cut one.

#include <charconv>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/object.h"

namespace ombrix {

namespace {

constexpr std::string_view header = "ombrix-properties 1";
// Tells a file of another version from one that is something else entirely.
constexpr std::string_view header_name = "ombrix-properties";
constexpr std::string_view trailer = "end";
// Far above what any object stores; a longer stream is not ours.
constexpr std::size_t max_size = 64 * 1024;

// std::to_chars ignores the locale and writes the shortest text that reads back as the same
// double. That is at most 24 characters, as in "-2.2250738585072014e-308", so the buffer suffices
// and the result's error code needs no check.
std::string format_value(const Value& value) {
    if (const bool* b = std::get_if<bool>(&value)) {
        return *b ? "true" : "false";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value));
    return std::string(buffer, result.ptr);
}

[[noreturn]] void refuse(std::size_t line, const std::string& what) {
    throw invalid_argument("Stored properties, line " + std::to_string(line) + ": " + what);
}

// Empty fields are kept: "a  b" with two spaces gives "a", "" and "b", so a doubled space changes
// the field count and the entry is refused. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) {
            return fields;
        }
        start = space + 1;
    }
}

bool parse_value(char type, std::string_view text, Value& value) {
    if (type == 'b') {
        if (text == "true" || text == "false") {
            value = text == "true";
            return true;
        }
        return false;
    }
    double d = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
    // The number must fill the whole field: "0.5x" stops early and is refused, and "1e999" fails
    // as out of range for a double.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return false;
    }
    value = d;
    return true;
}

// Trouble with the stream itself throws ios_base::failure, while unacceptable content throws
// invalid_argument, so a caller can tell an unopened file from a wrong one.
std::string read_all(std::istream& in) {
    if (!in.good()) {
        throw std::ios_base::failure("Stored properties not readable");
    }
    std::string text;
    char buffer[4096];
    // The last, short read fails but still delivers bytes, hence the look at gcount(). For 5000
    // bytes, the first read gives 4096 and the second fails with 904.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked per block, so that an endless stream is given up soon after the limit instead of
        // filling memory.
        if (text.size() > max_size) {
            throw invalid_argument("Stored properties larger than " + std::to_string(max_size) +
                                   " bytes");
        }
        if (in.eof()) {
            break;
        }
    }
    if (in.bad()) {
        throw std::ios_base::failure("Stored properties could not be read");
    }
    // Reading to the end is no failure of the stream.
    in.clear(std::ios::eofbit);
    return text;
}

// A checked value waiting to be applied. The pointer belongs to the object being read into.
struct Restored {
    provider::InterfaceImplementationBase* implementation;
    std::size_t index;
    Value value;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Object& object) {
    out << header << '\n';
    for (const auto& implementation : object.interfaces()) {
        const auto& properties = implementation->state().properties;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            // Skipping read-only properties matches operator>>, which refuses an entry for one.
            if (properties[i].read_only || !implementation->is_written(i)) {
                continue;
            }
            const Value& value = implementation->value(i);
            out << implementation->name() << ' ' << properties[i].name << ' ' << type_of(value)
                << ' ' << format_value(value) << '\n';
        }
    }
    out << trailer << '\n';
    return out;
}

namespace {

void restore(std::istream& in, Object& object) {
    const std::string text = read_all(in);
    std::string_view rest = text;
    std::vector<Restored> restored;
    std::size_t number = 0;
    bool ended = false;
    while (!rest.empty()) {
        ++number;
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            refuse(number, "cut short");
        }
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        // A file edited elsewhere would otherwise read as a wrong version or entry.
        if (line.ends_with('\r')) {
            refuse(number, "carriage return at the end of the line");
        }
        if (ended) {
            refuse(number, "content after the end");
        }
        if (number == 1) {
            if (line != header) {
                refuse(number, line.starts_with(header_name) ? "unsupported version"
                                                             : "not stored properties");
            }
            continue;
        }
        if (line == trailer) {
            ended = true;
            continue;
        }
        const std::vector<std::string_view> fields = split(line);
        if (fields.size() != 4 || fields[2].size() != 1) {
            refuse(number, "malformed entry");
        }
        provider::InterfaceImplementationBase* implementation = object.find_interface(fields[0]);
        const auto index = implementation ? implementation->find_property(fields[1]) : std::nullopt;
        if (!index) {
            // A property of another version of the object; the rest still holds.
            continue;
        }
        const provider::PropertyDefinition& property = implementation->state().properties[*index];
        const char type = fields[2][0];
        if (type != type_of(property.default_value)) {
            refuse(number, "property '" + property.name + "' is not of type '" +
                               std::string(fields[2]) + "'");
        }
        if (property.read_only) {
            refuse(number, "property '" + property.name + "' is not stored");
        }
        Value value;
        if (!parse_value(type, fields[3], value)) {
            refuse(number, "malformed value for '" + property.name + "'");
        }
        if (!provider::InterfaceImplementationBase::in_ranges(property, value)) {
            throw range_error("Property '" + property.name + "': Stored value out of range");
        }
        for (const Restored& r : restored) {
            if (r.implementation == implementation && r.index == *index) {
                refuse(number, "property '" + property.name + "' stored twice");
            }
        }
        restored.push_back({implementation, *index, value});
    }
    if (number == 0) {
        refuse(1, "empty");
    }
    if (!ended) {
        refuse(number, "cut short");
    }
    for (const Restored& r : restored) {
        r.implementation->set_value(r.index, r.value);
    }
}

}  // namespace

std::istream& operator>>(std::istream& in, Object& object) {
    try {
        restore(in, object);
    } catch (const std::ios_base::failure&) {
        throw;
    } catch (...) {
        // A refused content is a failed extraction, as for any stream operator; a stream
        // that would throw for it keeps the more telling exception instead.
        if ((in.exceptions() & std::ios::failbit) == 0) {
            in.setstate(std::ios::failbit);
        }
        throw;
    }
    return in;
}

}  // namespace ombrix
