#pragma once

#include <filesystem>
#include <string>

namespace Vistrel::runner {

// Where a plug-in named in a pipeline file (or on the command line) is. A path with a '/'
// is taken as it is, relative ones against `base` (the pipeline file's folder). A bare file
// name is looked for in $VISTREL_PLUGIN_DIR, then beside the runner's build location (the
// plug-in's place in the build tree, relative to the runner, then absolute). Throws
// InputError naming the places looked at.
std::filesystem::path find_plugin(const std::string& name, const std::filesystem::path& base);

// The plug-in loaded when a pipeline file names none: $VISTREL_PLUGIN, else
// "libdata-external.so" found as above.
std::string default_plugin();

}  // namespace Vistrel::runner
