#pragma once

// The pipeline built from its file: the plug-ins loaded, the blocks added, their ports
// connected and the recorded outputs wired to a recorder. Every fault is an InputError that
// says where in the file it is.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "options.h"
#include "pipeline_file.h"
#include "vistrel/runtime.h"

namespace Vistrel::runner {

// The plug-ins the file names, else --plugin, else the default; returns those loaded.
std::vector<std::string> load_plugins(runtime::Registry& registry, const Options& options,
                                      const PipelineSpec& spec, const std::filesystem::path& file);
// Whoever can write to the store chooses the settings loaded: refused before any use.
void check_store();
// A block that finds its stored entry unusable says why only at level 3 and goes on with
// its defaults: at the default level the user would not learn that the settings were lost.
void report_unusable_entries();
// A step that took the bus time-out waited for a call that was not answered. Should the bus
// daemon itself be silent, every later call would wait as long: the run ends now (an
// InputError), with the first call that showed it. (Blocks carry on after a failed call,
// so nothing else would.)
void end_if_bus_silent(std::chrono::steady_clock::time_point began, const std::string& what);
// The file's blocks; `plugins` are those loaded, for the message of an unknown type.
void add_blocks(runtime::Pipeline& pipeline, const runtime::Registry& registry,
                const PipelineSpec& spec, const std::vector<std::string>& plugins,
                const std::filesystem::path& file);
// The file's connections, then a recorder for the recorded outputs.
void wire(runtime::Pipeline& pipeline, const PipelineSpec& spec);

}  // namespace Vistrel::runner
