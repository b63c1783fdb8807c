#pragma once

// A small interface built by hand, as a generated one would be: two settings, a flag
// property and one method.

#include <memory>
#include <optional>

#include "ombrix/interface.h"
#include "ombrix/object.h"

namespace ombrix_test {

class Thing : public ombrix::Object {
  public:
    double reading() {
        if (!value) {
            throw ombrix::invalid_state_error("Reading is currently unknown");
        }
        return *value;
    }
    std::optional<double> value;
};

inline ombrix::provider::InterfaceState settings_state(double level_default = 0.25) {
    ombrix::provider::InterfaceState state;
    state.name = "com.example.Settings";
    state.properties.push_back({"Ready", true, true, {}});
    state.properties.push_back({"Level", false, level_default, {{0.0, 1.0}}});
    state.properties.push_back({"Mirror", false, false, {}});
    state.properties.push_back({"Gain", false, 1.0, {}});
    state.methods.push_back(ombrix::provider::make_method<double>(
        "GetReading", ombrix::provider::bind_member(&Thing::reading)));
    return state;
}

// A Thing with the settings interface added; returns the interface's address.
inline ombrix::provider::InterfaceImplementationBase* add_settings(ombrix::Object& object,
                                                                   double level_default = 0.25) {
    object.check_can_add_interface("com.example.Settings");
    return object.add_interface_internal(
        std::make_unique<ombrix::provider::InterfaceImplementationBase>(
            settings_state(level_default)));
}

}  // namespace ombrix_test
