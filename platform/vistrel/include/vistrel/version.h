#pragma once

// The level of the plug-in interface: what a plug-in's lib_register_cpp and the blocks it
// builds see of the host (IRegistry, Block and its ports, BlockConfiguration, InitTools,
// the bus and log functions of libvistrel-shared). It goes up when a change makes a
// plug-in built against the level before unusable.

namespace Vistrel {

inline constexpr int kPluginApiLevel = 1;

}  // namespace Vistrel
