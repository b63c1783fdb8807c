/*
 * Finds the file of a plug-in from its name, loads it into a registry and reports its version.
 * load_plugin joins the steps: find_plugin settles the path, the registry loads it, and any
 * exception from either becomes an InputError. The name may come from default_plugin, in which
 * case default_plugin_named_by tells whether an environment variable supplied it, so that the
 * message can start with that variable.
 */
#include "plugin_path.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

#include "messages.h"
#include "pipeline_file.h"

#ifndef VISTREL_PLUGIN_DIR
#error "VISTREL_PLUGIN_DIR names the folder the plug-in is built in"
#endif
#ifndef VISTREL_PLUGIN_DIR_FROM_RUNNER
#error "VISTREL_PLUGIN_DIR_FROM_RUNNER names that folder relative to the runner's"
#endif

namespace Vistrel::runner {

namespace {

// Linux's /proc/self/exe links to the running program, so the result does not depend on the
// working directory. On failure it is empty, and find_plugin leaves out the two places built from
// it.
std::filesystem::path own_directory() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::filesystem::path find_plugin(const std::string& name, const std::filesystem::path& base) {
    // No check that the file exists: a wrong path only shows when it is loaded.
    if (name.find('/') != std::string::npos) {
        const std::filesystem::path path(name);
        return path.is_absolute() ? path : base / path;
    }
    std::vector<std::filesystem::path> places;
    if (const char* dir = std::getenv("VISTREL_PLUGIN_DIR"); dir != nullptr && *dir != '\0') {
        places.emplace_back(dir);
    }
    if (const auto own = own_directory(); !own.empty()) {
        places.push_back(own / VISTREL_PLUGIN_DIR_FROM_RUNNER);
        places.push_back(own);
    }
    places.emplace_back(VISTREL_PLUGIN_DIR);
    std::string looked;
    std::vector<std::string> seen;
    for (const auto& place : places) {
        std::error_code error;
        const auto candidate = (place / name).lexically_normal();
        // With the error code a place that cannot be examined counts as a miss, and the search
        // goes on.
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
        // The build tree's folder is reached both relative to the runner and absolute.
        std::string shown = place.lexically_normal().string();
        // lexically_normal keeps a final slash, so "/a/b/" and "/a/b" would be listed as two
        // places. A lone "/" stays.
        while (shown.size() > 1 && shown.back() == '/') {
            shown.pop_back();
        }
        if (std::find(seen.begin(), seen.end(), shown) == seen.end()) {
            looked += (looked.empty() ? "" : ", ") + shown;
            seen.push_back(shown);
        }
    }
    throw InputError("plug-in " + quote(name) + " not found (looked in " + looked +
                     "; set VISTREL_PLUGIN_DIR or give a path)");
}

std::string default_plugin() {
    if (const char* plugin = std::getenv("VISTREL_PLUGIN"); plugin != nullptr && *plugin != '\0') {
        return plugin;
    }
    return "libdata-external.so";
}

std::string default_plugin_named_by() {
    const char* plugin = std::getenv("VISTREL_PLUGIN");
    // Must be the same test as in default_plugin, or a message would blame the variable for the
    // built-in name.
    return plugin != nullptr && *plugin != '\0' ? "VISTREL_PLUGIN" : "";
}

std::filesystem::path load_plugin(runtime::Registry& registry, const std::string& name,
                                  const std::filesystem::path& base, const std::string& named_by) {
    const std::string prefix = named_by.empty() ? "" : named_by + ": ";
    try {
        const auto path = find_plugin(name, base);
        registry.load_plugin(path);
        return path;
    } catch (const std::exception& e) {
        throw InputError(prefix + e.what());
    }
}

void print_plugin_version(const std::filesystem::path& path) {
    const std::string version = runtime::plugin_version(path);
    std::cerr << "plug-in " << path.string() << ": "
              << (version.empty() ? "no version note" : "version " + version) << '\n';
}

}  // namespace Vistrel::runner
