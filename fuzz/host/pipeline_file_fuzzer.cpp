// Arbitrary text as a pipeline file. The reader refuses it with InputError or gives a
// description that keeps the format's promises: the text is one JSON value and nothing
// after it (no NUL byte either), no object has a key twice, the JSON nests at most 64 deep,
// block names are unique, non-empty and without '.', port references have both parts,
// integers are in their ranges, and every top-level key the runner does not know itself is
// a section.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "pipeline_file.h"

namespace {

using fuzz_check::check;
using nlohmann::json;
using Vistrel::runner::PipelineSpec;
using Vistrel::runner::PortRef;

const std::set<std::string> kRunnerKeys = {"plugins",     "bus",          "log_level",
                                           "duration_ms", "blocks",       "connections",
                                           "record",      "record_debug", "description"};

int nesting(const json& value) {
    if (!value.is_structured()) {
        return 0;
    }
    int deepest = 0;
    for (const auto& item : value) {
        deepest = std::max(deepest, nesting(item));
    }
    return 1 + deepest;
}

// Counts, on its own, the objects that have a key twice.
struct DuplicateKeys : nlohmann::json_sax<json> {
    std::vector<std::set<std::string>> open;
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        found = found || !open.back().insert(name).second;
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

void check_port(const PortRef& ref) {
    check(!ref.block.empty() && !ref.port.empty(), "port reference with an empty part");
    check(ref.block.find('.') == std::string::npos, "port reference block with a '.'");
}

void check_spec(const PipelineSpec& spec, const std::string& text) {
    // What was accepted is JSON, an object, with "blocks", and nothing hides behind it.
    check(text.find('\0') == std::string::npos, "accepted text with a NUL byte");
    DuplicateKeys keys;
    json::sax_parse(text, &keys);
    check(!keys.found, "accepted an object with a key twice");
    const json root = json::parse(text, nullptr, false);
    check(!root.is_discarded() && root.is_object(), "accepted text is no JSON object");
    check(nesting(root) <= 64, "accepted JSON nested deeper than 64");
    check(root.contains("blocks") && root["blocks"].is_array() &&
              root["blocks"].size() == spec.blocks.size(),
          "blocks not one for one");

    std::set<std::string> names;
    for (const auto& block : spec.blocks) {
        check(!block.name.empty() && block.name.find('.') == std::string::npos,
              "block name empty or with a '.'");
        check(names.insert(block.name).second, "two blocks of one name");
    }
    const std::size_t connections =
        root.contains("connections") ? root["connections"].size() : std::size_t{0};
    check(spec.connections.size() == connections, "connections not one for one");
    for (const auto& connection : spec.connections) {
        check_port(connection.from);
        check_port(connection.to);
    }
    for (const auto& ref : spec.record) {
        check_port(ref);
    }
    check(!(spec.record_all && !spec.record.empty()), "record \"all\" and a list");
    check(!spec.bus.empty(), "empty bus");
    if (spec.log_level) {
        check(*spec.log_level >= 0 && *spec.log_level <= 4, "log_level out of 0-4");
    }
    if (spec.duration_ms) {
        check(*spec.duration_ms >= 1, "duration_ms below 1");
    }
    if (spec.plugins) {
        for (const auto& path : *spec.plugins) {
            check(!path.empty(), "empty plug-in path");
        }
    }
    std::size_t sections = 0;
    for (const auto& [key, unused] : root.items()) {
        (void)unused;
        sections += kRunnerKeys.count(key) == 0 ? 1 : 0;
    }
    check(spec.sections.size() == sections, "sections not the unknown keys");
    for (const auto& [key, value] : spec.sections) {
        check(kRunnerKeys.count(key) == 0 && root.contains(key) && root[key] == value,
              "section not its key's value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        check_spec(Vistrel::runner::parse_pipeline(text, "fuzz.json"), text);
    } catch (const Vistrel::runner::InputError&) {
    } catch (const std::exception& e) {
        fuzz_check::unexpected("parse_pipeline", e);
    }
    return 0;
}
