// Plug-in loading and the registry of block types.

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vistrel/host.h"
#include "vistrel/runtime/registry.h"
#include "vistrel/version.h"

namespace Vistrel::runtime {

namespace {

// dlerror() hands out the latest message and clears it, so this gives a text once per failure and
// has to be called before any other dl function.
std::string dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

using EntryFunction = int (*)(IRegistry*);

template <typename T>
bool read_at(const std::vector<char>& bytes, std::uint64_t at, T& value) {
    // The offset is compared first so that the subtraction cannot wrap below zero. The bytes are
    // copied out, not cast in place, because a file offset need not be aligned for T. `value` is
    // untouched when this returns false.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return true;
}

}  // namespace

// Reads the version out of the file's ELF notes without loading the library, so none of its code
// runs. The result is empty for a file that cannot be read, is not 64-bit ELF or has no matching
// note; otherwise the first match counts.
std::string plugin_version(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    Elf64_Ehdr header{};
    if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return "";
    }
    // The length of 8 takes in the terminating NUL, because an ELF note's name size counts it too.
    constexpr std::string_view kOwner{"Vistrel", 8};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(bytes, header.e_phoff + std::uint64_t{i} * header.e_phentsize, segment)) {
            return "";
        }
        if (segment.p_type != PT_NOTE) {
            continue;
        }
        // Notes are 4-aligned: name size, text size, type, then name and text, each padded.
        std::uint64_t at = segment.p_offset;
        const std::uint64_t end = segment.p_offset + segment.p_filesz;
        Elf64_Nhdr note{};
        // With a name of 8 bytes and a text of 5, the 12-byte header puts the name at `at` + 12,
        // the text at `at` + 20 and, once the 5 are padded to 8, the next note at `at` + 28.
        while (at + sizeof(note) <= end && read_at(bytes, at, note)) {
            const std::uint64_t name_at = at + sizeof(note);
            const std::uint64_t desc_at = name_at + (note.n_namesz + 3u) / 4u * 4u;
            const std::uint64_t next = desc_at + (note.n_descsz + 3u) / 4u * 4u;
            // A note that runs past its segment or the file ends the walk of this segment; later
            // segments are still searched.
            if (next > end || next > bytes.size()) {
                break;
            }
            if (note.n_type == kPluginVersionNote && note.n_namesz == kOwner.size() &&
                std::string_view(bytes.data() + name_at, note.n_namesz) == kOwner) {
                std::string text(bytes.data() + desc_at, note.n_descsz);
                // Cuts the text at its first NUL. Without one, find() gives npos and the whole
                // text is returned.
                return text.substr(0, text.find('\0'));
            }
            at = next;
        }
    }
    return "";
}

std::shared_ptr<void> open_library(const std::filesystem::path& path) {
    // RTLD_NOW resolves the library's symbols here, so a missing one is an error now and not a
    // crash at its first call. RTLD_LOCAL keeps its symbols from being used to resolve those of
    // libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() names the file first; it is named once.
        std::string why = dl_error();
        if (const std::string head = path.string() + ": "; why.rfind(head, 0) == 0) {
            why.erase(0, head.size());
        }
        throw Error("cannot load plug-in \"" + path.string() + "\": " + why);
    }
    // The library is closed when the last copy of this pointer goes, so whoever holds code or
    // objects from it has to hold a copy.
    return std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
}

Registry::Registry() = default;

Registry::~Registry() = default;

void Registry::register_factory(std::string type_name, BlockFactory factory) {
    if (find(type_name) != nullptr) {
        throw Error("block type '" + type_name + "' is registered already");
    }
    if (!factory) {
        throw Error("block type '" + type_name + "' is registered without a factory");
    }
    // During load_plugin(), loading_ holds the library whose entry function is running, so its
    // types keep that library open. For a type registered outside such a call it is null.
    entries_.push_back({std::move(type_name), loading_, std::move(factory)});
}

void Registry::load_plugin(const std::filesystem::path& path) {
    std::shared_ptr<void> library = open_library(path);
    // Clears an older message, so that the text reported below is the one dlsym() left.
    dlerror();
    void* symbol = dlsym(library.get(), "lib_register_cpp");
    if (symbol == nullptr) {
        throw Error("plug-in '" + path.string() + "' has no entry lib_register_cpp: " + dl_error());
    }
    const auto entry = reinterpret_cast<EntryFunction>(symbol);
    // Empties loading_ however the function is left, also when the entry function throws.
    // Otherwise types registered later would be tied to this library.
    struct Loading {
        std::shared_ptr<void>& slot;
        ~Loading() { slot.reset(); }
    } loading{loading_};
    loading_ = library;
    const int result = entry(this);
    if (result != 0) {
        throw Error("plug-in '" + path.string() + "': lib_register_cpp returned " +
                    std::to_string(result));
    }
}

const Registry::Entry* Registry::find(std::string_view type_name) const {
    for (const auto& e : entries_) {
        if (e.name == type_name) {
            return &e;
        }
    }
    return nullptr;
}

std::vector<std::string> Registry::type_names() const {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& e : entries_) {
        names.push_back(e.name);
    }
    return names;
}

bool Registry::contains(std::string_view type_name) const {
    return find(type_name) != nullptr;
}

UniqueDlPtr<Container> Registry::create(const std::string& type_name, const std::string& name,
                                        const BlockConfiguration& config,
                                        const InitTools& tools) const {
    // An unknown type is reported with the names that are known, or "none", since a missing
    // plug-in and a misspelt name look alike from here.
    const Entry* entry = find(type_name);
    if (entry == nullptr) {
        std::string known;
        for (const auto& e : entries_) {
            known += (known.empty() ? "" : ", ") + e.name;
        }
        throw Error("unknown block type '" + type_name + "' for block '" + name +
                    "' (known: " + (known.empty() ? std::string("none") : known) + ")");
    }
    std::unique_ptr<Block> block;
    {
        host::BlockContext context(name);
        block = entry->factory(name, config, tools);
    }
    if (!block) {
        throw Error("the factory of block type '" + type_name + "' built nothing for block '" +
                    name + "'");
    }
    // The library goes along with the block: the block's code, its destructor included, lives
    // there and has to stay loaded as long as the block does.
    return UniqueDlPtr<Container>(std::move(block), entry->library);
}

}  // namespace Vistrel::runtime
