#pragma once

// The level of the plug-in interface: what a plug-in's lib_register_cpp and the blocks it
// builds see of the host (IRegistry, Block and its ports, BlockConfiguration, InitTools,
// the bus and log functions of libvistrel-shared). It goes up when a change makes a
// plug-in built against the level before unusable.

namespace Vistrel {

inline constexpr int kPluginApiLevel = 1;

}  // namespace Vistrel

// A plug-in's own version, carried as an ELF note (owner "Vistrel", type
// kPluginVersionNote, the text as its bytes) so that it is read off the file without
// loading it: `readelf -n` shows it, and the runner prints it with the block types.
// One use in one source of the plug-in: VISTREL_PLUGIN_VERSION("1.2.3");
namespace Vistrel {
inline constexpr unsigned kPluginVersionNote = 1;  // NT_VERSION
}  // namespace Vistrel

#define VISTREL_PLUGIN_VERSION(version_text)                                                    \
    [[gnu::used, gnu::section(".note.vistrel.version"), gnu::aligned(4)]] static const struct { \
        unsigned name_size, desc_size, type;                                                    \
        char name[8];                                                                           \
        char desc[(sizeof(version_text) + 3) / 4 * 4];                                          \
    } vistrel_plugin_version_note = {8, sizeof(version_text), ::Vistrel::kPluginVersionNote,    \
                                     "Vistrel", version_text}
