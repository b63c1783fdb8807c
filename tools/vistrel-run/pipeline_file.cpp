/*
 * Turns the text of a pipeline file into a PipelineSpec, or throws an InputError at the first
 * fault. load_pipeline reads a bounded number of bytes and hands them to parse_pipeline, which
 * gets a JSON tree from parse_json and then lets one reader per group of keys fill the same spec.
 * parse_json looks for deep nesting and NUL bytes before the parser runs, and turns the parser's
 * exceptions into messages that name the origin. The readers check form only: whether a block's
 * type or a connection's port exists is not looked up here.
 */
#include "pipeline_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "json_checks.h"
#include "messages.h"

namespace Vistrel::runner {

namespace {

using nlohmann::json;

// Also the filter for sections: parse_pipeline passes every top-level key not in this set on as a
// section. A key newly read by one of the read_ functions must be added here too, or it would turn
// up in both places.
const std::set<std::string> kRunnerKeys = {
    "plugins", "bus",         "bus_timeout_ms", "log_level",    "duration_ms",
    "blocks",  "connections", "record",         "record_debug", "description"};

std::string line_and_column(const std::string& text, std::size_t byte) {
    // nlohmann counts the offending character from 1.
    const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The JSON parser's own explanation, without its "[json.exception...] parse error at ...:"
// prefix (the place is given by the caller), and printable: it quotes the bytes it read.
std::string parser_message(const json::exception& e) {
    std::string what = e.what();
    // A syntax error has its place between the prefix and the first ": ", so both go at once. An
    // out_of_range message has no such colon, and only its bracketed tag is cut.
    if (what.rfind("[json.exception", 0) == 0) {
        if (const auto colon = what.find(": "); colon != std::string::npos) {
            what = what.substr(colon + 2);
        } else if (const auto bracket = what.find("] "); bracket != std::string::npos) {
            what = what.substr(bracket + 2);
        }
    }
    std::string shown;
    for (const char c : what) {
        // Through unsigned char a byte such as 0xc3 prints as \xc3; as a signed char it would
        // reach snprintf as a negative int and print with leading f digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

// A comma that only a closing bracket follows: the parser stops at the bracket, but the
// comma is the mistake.
std::optional<std::size_t> trailing_comma(const std::string& text, std::size_t byte) {
    // The position is 1-based, so the bracket is text[byte - 1]. For "[1, ]" the parser stops at
    // byte 5; the scan steps back from index 4 over the space at 3 and returns 2, the comma. A
    // position past the end, as when the text breaks off, has no bracket to look at and gives
    // nothing.
    if (byte == 0 || byte > text.size() || (text[byte - 1] != '}' && text[byte - 1] != ']')) {
        return std::nullopt;
    }
    std::size_t k = byte - 1;
    while (k > 0) {
        const char c = text[--k];
        if (c == ',') {
            return k;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            break;
        }
    }
    return std::nullopt;
}

// Deeper nesting than any pipeline needs would only make the JSON code recurse without end.
constexpr int kMaxNesting = 64;

// The place of the first bracket nested deeper than kMaxNesting, if any.
std::optional<std::size_t> too_deep(const std::string& text) {
    // A plain loop rather than recursion, so the check itself needs no stack however deep the text
    // goes. Surplus closing brackets may take the depth below zero; the parser refuses such text
    // afterwards.
    int depth = 0;
    bool in_string = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so that the quote in \" does not end the
                // string and brackets after it are still taken as text.
                ++k;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // 64 open brackets pass; the 65th is the one returned.
            if (++depth > kMaxNesting) {
                return k;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

// parse_port_ref splits at the first dot, so a block named "a.b" could never be referred to:
// "a.b.out" would read as block "a", port "b.out".
bool valid_name(const std::string& name) {
    return !name.empty() && name.find('.') == std::string::npos;
}

ConnectionSpec parse_connection(const json& value, const std::string& where) {
    if (value.is_array() && value.size() == 2) {
        // Braced initialisers are evaluated from left to right, so when both ends are wrong the
        // message is about the first.
        return {parse_port_ref(require_string(value[0], where + "[0]"), where + "[0]"),
                parse_port_ref(require_string(value[1], where + "[1]"), where + "[1]")};
    }
    if (value.is_object()) {
        only_keys(value, {"from", "to"}, where, "a connection's keys");
        // The [] of a const json does not insert a missing key but is undefined for one, so both
        // keys must be known to exist before they are read below.
        if (!value.contains("from") || !value.contains("to")) {
            throw InputError(where + " needs \"from\" and \"to\"");
        }
        return {parse_port_ref(require_string(value["from"], where + ".from"), where + ".from"),
                parse_port_ref(require_string(value["to"], where + ".to"), where + ".to")};
    }
    throw InputError(where +
                     " must be {\"from\": \"block.port\", \"to\": \"block.port\"} or "
                     "[\"block.port\", \"block.port\"]");
}

BlockSpec parse_block(const json& value, const std::string& where) {
    if (!value.is_object()) {
        throw InputError(where + " must be an object, not " + type_name(value));
    }
    only_keys(value, {"name", "type", "config"}, where, "a block's keys");
    if (!value.contains("name")) {
        throw InputError(where + " has no \"name\"");
    }
    if (!value.contains("type")) {
        throw InputError(where + " has no \"type\"");
    }
    BlockSpec block;
    block.name = require_string(value["name"], where + ".name");
    // Checked before type and config, so that the messages about the config can name the block.
    if (!valid_name(block.name)) {
        throw InputError(where + ".name " + quote(block.name) +
                         " must be non-empty and without '.'");
    }
    block.type = require_string(value["type"], where + ".type");
    // Without "config" the block keeps a default-constructed BlockConfiguration.
    if (value.contains("config")) {
        block.config = to_configuration(value["config"], "block " + quote(block.name) + " config");
    }
    return block;
}

// The text as JSON, refused with the place of its first fault.
// The document as the parser builds it, but a key given twice in one object is refused
// rather than the last one silently winning. Each key costs a look-up among its own
// object's keys only, so reading stays linear in the file.
class UniqueKeysReader {
  public:
    // The true makes dom_ throw on a parse error instead of returning false; parse_json relies on
    // that, as it does not look at the parser's result.
    explicit UniqueKeysReader(json& root) : dom_(root, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        // Sets of objects already ended are kept for reuse: no allocation per object.
        if (depth_ == keys_.size()) {
            keys_.emplace_back();
        }
        // The set may still hold the keys of an earlier object at this depth. Without the clear,
        // the second object in [{"a": 1}, {"a": 2}] would be refused for a key it has once.
        keys_[depth_++].clear();
        return dom_.start_object(size);
    }
    bool key(json::string_t& key) {
        // The InputError passes out through the parser to parse_json, which puts the origin in
        // front.
        if (!keys_[depth_ - 1].insert(key).second) {
            throw InputError("duplicate key " + quote(key) + " in one object");
        }
        return dom_.key(key);
    }
    bool end_object() {
        // Arrays leave depth_ alone because they have no keys: an object inside an array still
        // gets the next set after that of its enclosing object.
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return dom_.start_array(size); }
    bool end_array() { return dom_.end_array(); }
    // A template, as the parser's own: the error is thrown as its own type.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

  private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    // keys_[depth_ - 1] belongs to the innermost open object. Entries from depth_ on are left over
    // from ended objects, and the vector grows no longer than the deepest nesting of objects,
    // which too_deep has bounded beforehand.
    std::vector<std::set<std::string>> keys_;
    std::size_t depth_ = 0;
};

json parse_json(const std::string& text, const std::string& origin) {
    if (const auto deep = too_deep(text)) {
        // The scan gives a 0-based index where line_and_column takes a 1-based position, hence the
        // + 1 here and for the NUL byte and comma below.
        throw InputError(origin + ": nested deeper than " + std::to_string(kMaxNesting) +
                         " levels at " + line_and_column(text, *deep + 1));
    }
    // The JSON reader takes a NUL byte for the end of the text, so whatever follows it
    // would pass unread.
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        throw InputError(origin + ": a NUL byte at " + line_and_column(text, nul + 1));
    }
    json root;
    try {
        UniqueKeysReader reader(root);
        json::sax_parse(text, &reader);
    } catch (const InputError& e) {
        throw InputError(origin + ": " + e.what());
    } catch (const json::parse_error& e) {
        // Tried first because the parser's own message would point at the bracket. text[e.byte -
        // 1] is within the text below, since trailing_comma gives a value only for positions from
        // 1 to the text's size.
        if (const auto comma = trailing_comma(text, e.byte)) {
            throw InputError(
                origin + ": JSON syntax error at " + line_and_column(text, *comma + 1) +
                ": a trailing comma (nothing follows it before '" + text[e.byte - 1] + "')");
        }
        throw InputError(origin + ": JSON syntax error at " + line_and_column(text, e.byte) + ": " +
                         parser_message(e));
    } catch (const json::out_of_range& e) {
        // A number too large for a double ("1e400"); the message quotes it.
        throw InputError(origin + ": JSON " + parser_message(e));
    }
    return root;
}

// The runner's settings: plug-ins, bus, time-out, log level, duration.
void read_settings(const json& root, PipelineSpec& spec) {
    if (root.contains("plugins")) {
        const json& plugins = root["plugins"];
        if (!plugins.is_array()) {
            throw InputError("\"plugins\" must be an array of paths");
        }
        // Set even before the first path is read, so that "plugins": [] gives an empty list, which
        // means no plug-in, and not the unset state, which means the default one.
        spec.plugins.emplace();
        for (std::size_t k = 0; k < plugins.size(); ++k) {
            const std::string& path =
                require_string(plugins[k], "plugins[" + std::to_string(k) + "]");
            if (path.empty()) {
                throw InputError("plugins[" + std::to_string(k) + "] is empty");
            }
            spec.plugins->push_back(path);
        }
    }
    if (root.contains("bus")) {
        spec.bus = require_string(root["bus"], "\"bus\"");
        if (spec.bus.empty()) {
            throw InputError("\"bus\" is empty; use \"none\" for no bus");
        }
    }
    if (root.contains("bus_timeout_ms")) {
        spec.bus_timeout_ms = require_int(root["bus_timeout_ms"], "\"bus_timeout_ms\"", 1,
                                          std::numeric_limits<int>::max());
    }
    if (root.contains("log_level")) {
        spec.log_level = require_int(root["log_level"], "\"log_level\"", 0, 4);
    }
    if (root.contains("duration_ms")) {
        spec.duration_ms =
            require_int(root["duration_ms"], "\"duration_ms\"", 1, std::numeric_limits<int>::max());
    }
}

void read_blocks(const json& root, const std::string& origin, PipelineSpec& spec) {
    // The one key a pipeline file must have. An empty array is accepted here.
    if (!root.contains("blocks")) {
        throw InputError(origin + ": no \"blocks\"");
    }
    const json& blocks = root["blocks"];
    if (!blocks.is_array()) {
        throw InputError("\"blocks\" must be an array");
    }
    std::set<std::string> names;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        spec.blocks.push_back(parse_block(blocks[k], "blocks[" + std::to_string(k) + "]"));
        // A second block of the same name would make every "block.port" that uses it ambiguous.
        // The block is already in spec by now, but the throw discards the whole spec.
        if (!names.insert(spec.blocks.back().name).second) {
            throw InputError("blocks[" + std::to_string(k) + "]: a block named " +
                             quote(spec.blocks.back().name) + " exists already");
        }
    }
}

void read_connections(const json& root, PipelineSpec& spec) {
    if (root.contains("connections")) {
        const json& connections = root["connections"];
        if (!connections.is_array()) {
            throw InputError("\"connections\" must be an array");
        }
        // Kept in the file's order, repeated ones included; their block names are not compared
        // with those of read_blocks.
        for (std::size_t k = 0; k < connections.size(); ++k) {
            spec.connections.push_back(
                parse_connection(connections[k], "connections[" + std::to_string(k) + "]"));
        }
    }
}

// What is recorded: debug values, and "all" outputs or those listed.
void read_records(const json& root, PipelineSpec& spec) {
    if (root.contains("record_debug")) {
        if (!root["record_debug"].is_boolean()) {
            throw InputError("\"record_debug\" must be true or false");
        }
        spec.record_debug = root["record_debug"].get<bool>();
    }
    if (root.contains("record")) {
        const json& record = root["record"];
        // Comparing a json value with a string is simply false for other types, so a number or an
        // object falls through to the error below instead of raising a JSON type error.
        if (record == "all") {
            spec.record_all = true;
        } else if (record.is_array()) {
            for (std::size_t k = 0; k < record.size(); ++k) {
                const std::string where = "record[" + std::to_string(k) + "]";
                spec.record.push_back(parse_port_ref(require_string(record[k], where), where));
            }
        } else {
            throw InputError("\"record\" must be \"all\" or an array of \"block.port\"");
        }
    }
}

}  // namespace

std::string excerpt(const std::string& message, std::size_t limit) {
    static constexpr const char* kGap = " ... ";
    const std::size_t gap = std::strlen(kGap);
    // Beyond this point limit is larger than gap; otherwise limit - gap would wrap round to a huge
    // unsigned number. A limit too small for the gap gives a plain cut.
    if (message.size() <= limit || limit <= gap) {
        return message.size() <= limit ? message : message.substr(0, limit);
    }
    // In UTF-8 each byte of a character after its first has the form 10xxxxxx; a cut in front of
    // such a byte would split the character.
    const auto continuation = [&](std::size_t k) {
        return (static_cast<unsigned char>(message[k]) & 0xc0) == 0x80;
    };
    // Most of it from the start, which says what and where; the end says what was read.
    std::size_t head = (limit - gap) * 2 / 3;
    // With limit 500 and a message of 1000 bytes, 495 are left beside the gap: head is 330 and
    // tail starts at 1000 - 165 = 835, so 330 + 5 + 165 = 500.
    std::size_t tail = message.size() - (limit - gap - head);
    // The head shrinks and the tail starts later, so mending the cuts can only shorten the result
    // and never takes it over limit.
    while (head > 0 && continuation(head)) {
        --head;
    }
    while (tail < message.size() && continuation(tail)) {
        ++tail;
    }
    return message.substr(0, head) + kGap + message.substr(tail);
}

std::vector<std::string> runner_keys() {
    return {kRunnerKeys.begin(), kRunnerKeys.end()};
}

PortRef parse_port_ref(const std::string& text, const std::string& where) {
    // The first dot decides: "a.b.c" is block "a", port "b.c". A port name may therefore hold dots
    // where a block name may not. "a", ".b" and "a." are refused.
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
        throw InputError(where + ": " + quote(text) + " is not of the form \"block.port\"");
    }
    return {text.substr(0, dot), text.substr(dot + 1)};
}

BlockConfiguration to_configuration(const json& config, const std::string& where) {
    if (!config.is_object()) {
        throw InputError(where + " must be an object, not " + type_name(config));
    }
    BlockConfiguration result;
    for (const auto& [key, value] : config.items()) {
        // The key goes into the place, so a fault names both the block and the entry.
        const std::string at = where + " " + quote(key);
        if (value.is_boolean()) {
            result.set(key, value.get<bool>());
        } else if (value.is_number_integer() && fits_int(value)) {
            // 7 is set as an int, while 3000000000 fails fits_int and goes on to the float branch.
            // So does 7.0, because the parser types a number by how it is written.
            result.set(key, value.get<int>());
        } else if (value.is_number()) {
            // Beyond 32 bits a whole number is a float: a float key takes it, an int key
            // says it is out of range.
            result.set(key, value.get<double>());
        } else if (value.is_string()) {
            result.set(key, value.get<std::string>());
        } else if (value.is_null()) {
            throw InputError(at + " is null; leave the key out instead");
        } else {
            result.set_json(key, value.dump());
        }
    }
    return result;
}

PipelineSpec parse_pipeline(const std::string& text, const std::string& origin) {
    const json root = parse_json(text, origin);
    if (!root.is_object()) {
        throw InputError(origin + ": the pipeline must be a JSON object, not " + type_name(root));
    }

    PipelineSpec spec;
    // A misspelt runner key is not refused here: it becomes a section, for whoever reads the
    // sections to judge.
    for (const auto& [key, value] : root.items()) {
        if (kRunnerKeys.count(key) == 0) {
            spec.sections.emplace(key, value);
        }
    }
    // The order of these calls decides which fault is reported when a file has several.
    read_settings(root, spec);
    read_blocks(root, origin, spec);
    read_connections(root, spec);
    read_records(root, spec);
    return spec;
}

PipelineSpec load_pipeline(const std::filesystem::path& path) {
    // With the error code a path that cannot be examined counts as no directory instead of
    // throwing, and the opening below reports the reason.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw InputError(path.string() + ": cannot read: it is a directory");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError(path.string() + ": cannot open: " + std::strerror(errno));
    }
    // Read in pieces up to the limit, so that an endless source (/dev/zero) is refused
    // without being held whole.
    std::string text;
    char chunk[65536];
    while (in) {
        // The last read is usually short and sets failbit together with eofbit, so gcount tells
        // how much of the chunk is valid, and it is appended before the loop tests the stream
        // again.
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // A file of exactly the limit passes. The text never exceeds the limit by more than one
        // chunk before it is refused.
        if (text.size() > kMaxPipelineBytes) {
            throw InputError(path.string() + ": larger than " +
                             std::to_string(kMaxPipelineBytes >> 20) +
                             " MiB, the limit of a pipeline file");
        }
    }
    // failbit is set at every ordinary end of file too; only badbit tells of a read that went
    // wrong.
    if (in.bad()) {
        throw InputError(path.string() + ": cannot read: " + std::strerror(errno));
    }
    return parse_pipeline(text, path.string());
}

}  // namespace Vistrel::runner
