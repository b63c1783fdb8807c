// The first byte picks a signature the pipeline really carries (or one built like them), the
// rest is JSON text. A value that parses is written into a record; the codec may refuse it
// only with ValueError. When it takes it, the record must read back as the value (floats
// rounded to float, 0 and 1 as booleans), and that reading must write the very same record
// again: the same bytes where the record holds no pointers, the same JSON everywhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "vistrel/record_codec.h"

namespace {

using fuzz_check::check;
using nlohmann::json;
using Vistrel::codec::Layout;
using Vistrel::codec::Record;
using Kind = Layout::Kind;

constexpr const char* kSignatures[] = {
    // Carried by the pipeline's ports.
    "xi", "fvf", "a((xi)nnn)", "bbfbb", "a(bbi)", "s", "b", "f", "i", "ff", "ffi", "fu", "ffff",
    "ffffff", "bb",
    // Built like them: nesting, strings and the remaining letters.
    "avi", "vs", "as", "(bn)b", "b(xi)", "a(sa(fb))", "aavs", "aab", "avx", "nux", "(s)", "vnvu",
    "a(fs)i"};
constexpr std::size_t kCount = sizeof kSignatures / sizeof kSignatures[0];

bool float_equal(const json& written, const json& read) {
    return static_cast<float>(written.get<double>()) == static_cast<float>(read.get<double>());
}

// Whether `read` (the record's JSON) is `written` (the value it was built from) in the form
// the record keeps it.
bool same_value(const Layout& layout, const json& written, const json& read) {
    switch (layout.kind()) {
        case Kind::Bool:
            return read.is_boolean() &&
                   read.get<bool>() == (written.is_boolean() ? written.get<bool>() : written == 1);
        case Kind::Int16:
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Int64:
            return read.is_number_integer() && written.is_number_integer() && read == written;
        case Kind::Float:
            return read.is_number() && float_equal(written, read);
        case Kind::String:
            return read.is_string() && read == written;
        case Kind::Vector:
        case Kind::Array:
            if (!read.is_array() || !written.is_array() || read.size() != written.size()) {
                return false;
            }
            for (std::size_t k = 0; k < read.size(); ++k) {
                if (!same_value(layout.element(), written[k], read[k])) {
                    return false;
                }
            }
            return true;
        case Kind::Record:
            break;
    }
    const auto& members = layout.members();
    if (members.size() == 1) {
        return same_value(members.front().layout, written, read);
    }
    if (!read.is_array() || !written.is_array() || read.size() != members.size() ||
        written.size() != members.size()) {
        return false;
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (!same_value(members[k].layout, written[k], read[k])) {
            return false;
        }
    }
    return true;
}

const Layout& layout_of(std::size_t index) {
    static const auto* layouts = [] {
        auto* result = new std::vector<Layout>;
        for (const char* signature : kSignatures) {
            result->push_back(Layout::parse(signature));
        }
        return result;
    }();
    return (*layouts)[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return -1;
    }
    const std::string_view signature = kSignatures[data[0] % kCount];
    const Layout& layout = layout_of(data[0] % kCount);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return -1;
    }

    std::optional<Record> record;
    try {
        record.emplace(layout, value);
    } catch (const Vistrel::codec::ValueError&) {
        return 0;
    } catch (const std::exception& e) {
        fuzz_check::unexpected("writing the value", e);
    }

    try {
        const json read = record->to_json();
        check(same_value(layout, value, read), "record does not read back as the value");
        const Record again(layout, read);
        const json reread = again.to_json();
        check(reread == read, "record written from its own JSON reads differently");
        check(reread.dump() == read.dump(), "record written from its own JSON dumps differently");
        check(json::parse(read.dump()) == read, "record's JSON text parses to another value");
        if (signature.find_first_of("sva") == std::string_view::npos) {
            check(std::memcmp(record->data(), again.data(), layout.size()) == 0,
                  "record written from its own JSON has other bytes");
        }
        // Moving hands the storage over whole.
        Record moved(std::move(*record));
        check(moved.to_json() == read, "moved record reads differently");
        record.reset();
    } catch (const std::exception& e) {
        fuzz_check::unexpected("reading the record back", e);
    }
    return 0;
}
