#pragma once

// Host side: a registry served on a D-Bus connection.
//
// Each registered object is served at its path with sd-bus object vtables (so that
// Introspectable lists the real interfaces, property types and access), and every client
// request on its interfaces (Properties Get, Set, GetAll, and method calls) is queued on
// the object's executor and answered from execute(). A write that changes a value sends
// PropertiesChanged. A property defined read_only cannot be set by clients.
// Errors are replied under the names of ombrix/exception.h, with the error's text.
//
// The connection must outlive the registry, and be dispatched on the thread that runs
// the objects' execute().

#include <systemd/sd-bus.h>

#include <memory>

#include "ombrix/registry.h"

namespace ombrix::dbus {

// Where the host serves its objects.
inline constexpr const char* base_path = "/com/velk/api";

std::unique_ptr<RegistryTransport> make_transport(sd_bus* bus);

inline std::shared_ptr<API_Registry> make_registry(sd_bus* bus) {
    return std::make_shared<API_Registry>(make_transport(bus));
}

}  // namespace ombrix::dbus
