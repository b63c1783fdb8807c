#pragma once

// The sections vistrel-run knows: one factory per file in sections/, listed in sections.cpp.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.h"

namespace Vistrel::runner {

std::unique_ptr<Section> make_api_client_section(const nlohmann::json& value);
std::unique_ptr<Section> make_datacache_section(const nlohmann::json& value);
std::unique_ptr<Section> make_optics_section(const nlohmann::json& value);
std::unique_ptr<Section> make_positioning_section(const nlohmann::json& value);

// The factory for a top-level key, or null when no section has that key.
SectionFactory find_section(const std::string& key);

// The sections' keys, sorted.
std::vector<std::string> section_keys();

}  // namespace Vistrel::runner
