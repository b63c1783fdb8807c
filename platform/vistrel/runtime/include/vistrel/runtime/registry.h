#pragma once

// Block types by name, and the plug-ins that register them.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"
#include "vistrel/registry.h"
#include "vistrel/runtime/error.h"

namespace Vistrel::runtime {

// Opens a shared library (RTLD_NOW | RTLD_LOCAL). The handle closes it when the last
// copy goes. Throws Error with dlerror()'s text.
std::shared_ptr<void> open_library(const std::filesystem::path& path);

// The version a plug-in file carries in its version note (see VISTREL_PLUGIN_VERSION), read
// off the file without loading it; "" when it carries none or is no 64-bit ELF file.
std::string plugin_version(const std::filesystem::path& path);

class Registry final : public IRegistry {
  public:
    Registry();
    ~Registry() override;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Throws Error when the name is taken (the earlier registration stays).
    void register_factory(std::string type_name, BlockFactory factory) override;

    // Loads a plug-in and calls its `lib_register_cpp`. The types it registers keep the
    // library loaded, and so does every block built from them. Throws Error when the
    // library or its entry cannot be found or the entry returns non-zero; whatever the
    // entry throws leaves here (registrations made before stay made).
    void load_plugin(const std::filesystem::path& path);

    std::vector<std::string> type_names() const;
    bool contains(std::string_view type_name) const;

    // Builds a block under host::BlockContext(name), so constructor logs carry the name.
    // Throws Error for an unknown type; what the constructor throws leaves here.
    UniqueDlPtr<Container> create(const std::string& type_name, const std::string& name,
                                  const BlockConfiguration& config,
                                  const InitTools& tools = get_tools()) const;

  private:
    struct Entry {
        std::string name;
        std::shared_ptr<void> library;  // declared first: released after the factory
        BlockFactory factory;
    };
    const Entry* find(std::string_view type_name) const;

    std::vector<Entry> entries_;
    std::shared_ptr<void> loading_;  // the library whose entry is running
};

}  // namespace Vistrel::runtime
