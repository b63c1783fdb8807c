// Arbitrary bytes as a signature, or (when they start with '/') as a datatype id. The codec
// must refuse them with SignatureError or give a self-consistent layout: every size a
// multiple of its alignment, members aligned, in order and inside their record. A record
// with every member zero is then built, read, written back and destroyed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "vistrel/datatype.h"
#include "vistrel/record_codec.h"

namespace {

using fuzz_check::check;
using Vistrel::codec::Layout;
using Kind = Layout::Kind;

bool power_of_two(std::size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

std::size_t round_up(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The size and alignment a scalar must have; 0 for the others.
std::size_t scalar_size(Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return 1;
        case Kind::Int16:
            return 2;
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Float:
            return 4;
        case Kind::Int64:
            return 8;
        default:
            return 0;
    }
}

// Checks the layout and returns its nesting depth.
int check_layout(const Layout& layout) {
    check(layout.size() != 0, "layout of size 0");
    check(power_of_two(layout.alignment()) && layout.alignment() <= 8, "odd alignment");
    check(layout.size() % layout.alignment() == 0, "size not a multiple of the alignment");
    const Kind kind = layout.kind();
    if (const std::size_t n = scalar_size(kind); n != 0) {
        check(layout.size() == n && layout.alignment() == n, "scalar of the wrong size");
        check(layout.members().empty(), "scalar with members");
        return 0;
    }
    switch (kind) {
        case Kind::String:
            check(
                layout.size() == sizeof(std::string) && layout.alignment() == alignof(std::string),
                "string not laid out as std::string");
            check(layout.members().empty(), "string with members");
            return 0;
        case Kind::Vector:
        case Kind::Array: {
            check(layout.size() == (kind == Kind::Vector ? 24u : 16u) && layout.alignment() == 8,
                  "vector or array view of the wrong size");
            check(layout.members().size() == 1 && layout.members().front().offset == 0,
                  "vector or array view without exactly one element at offset 0");
            check(&layout.element() == &layout.members().front().layout, "element is not member 0");
            return 1 + check_layout(layout.element());
        }
        default:
            break;
    }
    check(kind == Kind::Record, "unknown kind");
    check(!layout.members().empty(), "record without members");
    std::size_t end = 0;
    std::size_t alignment = 1;
    int depth = 0;
    for (const auto& member : layout.members()) {
        depth = std::max(depth, check_layout(member.layout));
        check(member.offset % member.layout.alignment() == 0, "member not aligned");
        check(member.offset >= end, "members overlap or are out of order");
        check(member.offset == round_up(end, member.layout.alignment()),
              "member not at its first aligned offset");
        end = member.offset + member.layout.size();
        check(end <= layout.size(), "member outside its record");
        alignment = std::max(alignment, member.layout.alignment());
    }
    check(layout.alignment() == alignment, "record not aligned to its largest member");
    check(layout.size() == round_up(end, alignment), "record size not its rounded-up end");
    return 1 + depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<Layout> parsed;
    try {
        parsed = !text.empty() && text.front() == '/' ? Layout::of(Vistrel::Datatype(text))
                                                      : Layout::parse(text);
    } catch (const Vistrel::codec::SignatureError&) {
        return 0;
    } catch (const std::exception& e) {
        fuzz_check::unexpected("parsing the signature", e);
    }
    const Layout& layout = *parsed;
    check(check_layout(layout) <= 33, "layout nested deeper than the parser allows");

    // The canonical signature gives an equivalent layout. (Not always the same tree: a group
    // of one member, "(b)", is laid out and read like the member itself, so one level of such
    // brackets may go.)
    const std::string canonical = layout.signature();
    std::optional<Layout> reparsed;
    try {
        reparsed = Layout::parse(canonical);
    } catch (const std::exception& e) {
        fuzz_check::unexpected("parsing the canonical signature", e);
    }
    const Layout& again = *reparsed;
    check(again.size() == layout.size() && again.alignment() == layout.alignment(),
          "canonical signature gives another size");

    try {
        // Every member zero or empty; its JSON writes the same record back.
        const Vistrel::codec::Record zero(layout);
        const nlohmann::json value = zero.to_json();
        const Vistrel::codec::Record written(layout, value);
        check(written.to_json() == value, "zero record does not read back the same");
        const Vistrel::codec::Record other(again, value);
        check(other.to_json() == value, "canonical layout reads the zero record differently");
        // A record without strings, vectors or views is plain bytes, all zero here.
        if (canonical.find_first_of("sva") == std::string::npos) {
            const auto* bytes = static_cast<const unsigned char*>(written.data());
            for (std::size_t k = 0; k < layout.size(); ++k) {
                check(bytes[k] == 0, "zero record written back has non-zero bytes");
            }
        }
    } catch (const std::exception& e) {
        fuzz_check::unexpected("building the zero record", e);
    }

    // null fits nothing: refused with ValueError, and nothing leaks.
    try {
        const Vistrel::codec::Record refused(layout, nlohmann::json());
        fuzz_check::mismatch("null accepted as a record");
    } catch (const Vistrel::codec::ValueError&) {
    } catch (const std::exception& e) {
        fuzz_check::unexpected("building a record from null", e);
    }
    return 0;
}
