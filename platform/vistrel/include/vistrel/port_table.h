#pragma once

// A block's ports as one declarative table: name, kind and datatype, in the order the block
// creates them. The block hands it to Block's constructor (or to add_ports()) and binds its
// typed pointers by name; a superblock exports a child's ports from the child's
// table. A port's C++ record type rides along as the function that builds it.
//
//   static constexpr Vistrel::PortSpec ports[] = {
//       Vistrel::in_port<frame_timestamp>("timestamp_in", datatype_id::frame_timestamp),
//       Vistrel::out_port<float>("dioptre_out", datatype_id::float32),
//       Vistrel::event_port("ir_cut_trigger"),
//       Vistrel::fd_port("dioptre_socket"),  // made by the block itself, with its descriptor
//   };

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/datatype.h"
#include "vistrel/port.h"

namespace Vistrel {

enum class PortKind { in, out, fd, event };

struct PortSpec {
    PortKind kind;
    const char* name;
    const char* datatype;  // null for fd and event ports
    bool triggers_run;     // inputs: whether a new value runs the block
    // Builds the typed port (null for fd and event ports).
    std::unique_ptr<InPortProvider> (*make_in)(const PortSpec& spec);
    std::unique_ptr<OutPortInternal> (*make_out)(const PortSpec& spec);
};

namespace detail {
template <class T>
std::unique_ptr<InPortProvider> make_in(const PortSpec& spec) {
    return std::make_unique<InPort<T>>(spec.name, Datatype(spec.datatype), spec.triggers_run);
}
template <class T>
std::unique_ptr<OutPortInternal> make_out(const PortSpec& spec) {
    return std::make_unique<OutPort<T>>(spec.name, Datatype(spec.datatype));
}
}  // namespace detail

template <class T>
constexpr PortSpec in_port(const char* name, const char* datatype, bool triggers_run = true) {
    return {PortKind::in, name, datatype, triggers_run, &detail::make_in<T>, nullptr};
}
template <class T>
constexpr PortSpec out_port(const char* name, const char* datatype) {
    return {PortKind::out, name, datatype, false, nullptr, &detail::make_out<T>};
}
// An fd port needs its descriptor: the block makes it (make_fdport) where the table says,
// when it has one; add_ports() passes over it.
constexpr PortSpec fd_port(const char* name) {
    return {PortKind::fd, name, nullptr, false, nullptr, nullptr};
}
constexpr PortSpec event_port(const char* name) {
    return {PortKind::event, name, nullptr, false, nullptr, nullptr};
}

// Whether the table has a port of that name and kind.
constexpr bool has_port(std::span<const PortSpec> table, std::string_view name, PortKind kind) {
    for (const PortSpec& spec : table) {
        if (spec.kind == kind && std::string_view(spec.name) == name) {
            return true;
        }
    }
    return false;
}

// Whether `names` holds every port of that kind in `table` once and nothing else: for a
// superblock that exports a child's ports in an order of its own.
constexpr bool same_ports(std::span<const PortSpec> table, PortKind kind,
                          std::span<const char* const> names) {
    std::size_t of_kind = 0;
    for (const PortSpec& spec : table) {
        of_kind += spec.kind == kind ? 1 : 0;
    }
    if (of_kind != names.size()) {
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!has_port(table, names[i], kind)) {
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (std::string_view(names[i]) == names[j]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace Vistrel
