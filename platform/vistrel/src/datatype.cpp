/*
 * Splits a datatype id into a signature and a record name, as views into id_ that must not outlive
 * it.
 */
#include "vistrel/datatype.h"

namespace Vistrel {

namespace {
constexpr std::string_view kWellKnown = "/prefix/well-known.";
}

// With "/prefix/well-known.ab/Rec" this gives "ab" and record_name() gives "Rec". Without the
// prefix, or without a slash after it, the signature is empty.
std::string_view Datatype::signature() const {
    std::string_view id(id_);
    if (id.substr(0, kWellKnown.size()) != kWellKnown) {
        return {};
    }
    id.remove_prefix(kWellKnown.size());
    const auto slash = id.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : id.substr(0, slash);
}

std::string_view Datatype::record_name() const {
    std::string_view id(id_);
    const auto slash = id.rfind('/');
    return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

}  // namespace Vistrel
