#pragma once

#include <filesystem>
#include <string>

#include "vistrel/runtime.h"

namespace Vistrel::runner {

// Where a plug-in named in a pipeline file (or on the command line) is. A path with a '/'
// is taken as it is, relative ones against `base` (the pipeline file's folder). A bare file
// name is looked for in $VISTREL_PLUGIN_DIR, then beside the runner's build location (the
// plug-in's place in the build tree, relative to the runner, then absolute). Throws
// InputError naming the places looked at, each once.
std::filesystem::path find_plugin(const std::string& name, const std::filesystem::path& base);

// The plug-in loaded when a pipeline file names none: $VISTREL_PLUGIN, else
// "libdata-external.so" found as above.
std::string default_plugin();
// "VISTREL_PLUGIN" when default_plugin() is that variable's, else "".
std::string default_plugin_named_by();

// Finds the plug-in as above, loads it and returns its path. Every fault is an InputError;
// `named_by`, when not empty, is the variable whose value `name` is, and starts the message.
std::filesystem::path load_plugin(runtime::Registry& registry, const std::string& name,
                                  const std::filesystem::path& base,
                                  const std::string& named_by = "");

// Tells on standard error the version the loaded plug-in's file carries (its version note).
void print_plugin_version(const std::filesystem::path& path);

}  // namespace Vistrel::runner
