// Plug-in loading and the registry of block types.

#include <dlfcn.h>

#include "vistrel/host.h"
#include "vistrel/runtime/registry.h"

namespace Vistrel::runtime {

namespace {

// dlerror() also clears the pending error, so a second call in a row would give "unknown error".
std::string dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

using EntryFunction = int (*)(IRegistry*);

}  // namespace

std::shared_ptr<void> open_library(const std::filesystem::path& path) {
    // RTLD_NOW resolves the symbols at once, so a missing one fails here and not in the middle of
    // a run. RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded
    // later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() names the file first; it is named once.
        std::string why = dl_error();
        if (const std::string head = path.string() + ": "; why.rfind(head, 0) == 0) {
            why.erase(0, head.size());
        }
        throw Error("cannot load plug-in \"" + path.string() + "\": " + why);
    }
    // The library is closed when the last copy of this pointer goes, so whoever uses its code must
    // hold one.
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
    // loading_ is the library whose entry function is running, or null when a factory is
    // registered outside load_plugin(). Storing it keeps the factory's code mapped.
    entries_.push_back({std::move(type_name), loading_, std::move(factory)});
}

void Registry::load_plugin(const std::filesystem::path& path) {
    std::shared_ptr<void> library = open_library(path);
    // Clears an older error, so that the text reported below belongs to dlsym().
    dlerror();
    void* symbol = dlsym(library.get(), "lib_register_cpp");
    if (symbol == nullptr) {
        throw Error("plug-in '" + path.string() + "' has no entry lib_register_cpp: " + dl_error());
    }
    const auto entry = reinterpret_cast<EntryFunction>(symbol);
    // Resets loading_ on return and on a throw alike, so that a later registration is not tied to
    // this library.
    struct Loading {
        std::shared_ptr<void>& slot;
        ~Loading() { slot.reset(); }
    } loading{loading_};
    loading_ = library;
    // The entry function calls back into register_factory() for its block types. If it registers
    // none, no entry holds the library and it is closed on return.
    const int result = entry(this);
    if (result != 0) {
        throw Error("plug-in '" + path.string() + "': lib_register_cpp returned " +
                    std::to_string(result));
    }
}

// The result points into entries_, so it is good only until the next registration, which may move
// the elements.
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
    const Entry* entry = find(type_name);
    if (entry == nullptr) {
        std::string known;
        // The known types are listed in the order they were registered.
        for (const auto& e : entries_) {
            known += (known.empty() ? "" : ", ") + e.name;
        }
        throw Error("unknown block type '" + type_name + "' for block '" + name +
                    "' (known: " + (known.empty() ? std::string("none") : known) + ")");
    }
    std::unique_ptr<Block> block;
    {
        // The context covers just the factory call, so what the block does while it is built runs
        // under its name.
        host::BlockContext context(name);
        block = entry->factory(name, config, tools);
    }
    if (!block) {
        throw Error("the factory of block type '" + type_name + "' built nothing for block '" +
                    name + "'");
    }
    // The library travels with the block, so the block's code, its destructor included, stays
    // loaded even if the registry goes first.
    return UniqueDlPtr<Container>(std::move(block), entry->library);
}

}  // namespace Vistrel::runtime
