#include <map>
#include <stdexcept>

#include "scenario.h"

namespace Vistrel::runner {

namespace {

// Filled by static initialisers in other files, so made on first use.
std::map<std::string, SectionFactory>& factories() {
    static std::map<std::string, SectionFactory> registered;
    return registered;
}

}  // namespace

bool register_section(const std::string& key, SectionFactory factory) {
    if (!factories().emplace(key, std::move(factory)).second) {
        throw std::logic_error("two sections registered for \"" + key + "\"");
    }
    return true;
}

std::vector<std::string> section_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, unused] : factories()) {
        (void)unused;
        keys.push_back(key);
    }
    return keys;
}

const SectionFactory* find_section(const std::string& key) {
    const auto found = factories().find(key);
    return found == factories().end() ? nullptr : &found->second;
}

}  // namespace Vistrel::runner
