/*
 * Ties top-level pipeline keys to section factories through one constant table, which both the
 * lookup and the key list walk.
 */
#include "sections.h"

#include <string_view>

namespace Vistrel::runner {

namespace {

struct Entry {
    std::string_view key;
    SectionFactory make;
};

// Sorted by key.
constexpr Entry kSections[] = {
    {"api_client", make_api_client_section},
    {"datacache", make_datacache_section},
    {"optics", make_optics_section},
    {"positioning", make_positioning_section},
};

}  // namespace

SectionFactory find_section(const std::string& key) {
    for (const Entry& entry : kSections) {
        if (entry.key == key) {
            return entry.make;
        }
    }
    return nullptr;
}

// Keeps the table's order without sorting, so the result is sorted only while the table is.
std::vector<std::string> section_keys() {
    std::vector<std::string> keys;
    for (const Entry& entry : kSections) {
        keys.emplace_back(entry.key);
    }
    return keys;
}

}  // namespace Vistrel::runner
