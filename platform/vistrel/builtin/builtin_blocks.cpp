/*
 * Maps the built-in block type names to factories and sample configurations.
 */
#include "vistrel/builtin/blocks.h"

#include "vistrel/builtin/frame_source.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/builtin/value_source.h"

namespace Vistrel::builtin {

namespace {

template <class T>
BlockFactory factory(RunHooks& hooks) {
    // The returned closure holds `hooks` by reference, so the hooks must also outlive any use of
    // the registered factories. The registry's InitTools argument is ignored.
    return [&hooks](std::string name, const BlockConfiguration& config,
                    const InitTools&) -> std::unique_ptr<Block> {
        return std::make_unique<T>(std::move(name), config, hooks);
    };
}

}  // namespace

std::string_view sample_configuration(std::string_view type) {
    // Only ValueSource has required keys, hence its full sample.
    if (type == "ValueSource") {
        return kValueSourceSample;
    }
    return type == "FrameSource" || type == "Recorder" ? "{}" : "";
}

void register_builtin_blocks(IRegistry& registry, RunHooks& hooks) {
    registry.register_factory("FrameSource", factory<FrameSource>(hooks));
    registry.register_factory("Recorder", factory<Recorder>(hooks));
    registry.register_factory("ValueSource", factory<ValueSource>(hooks));
}

}  // namespace Vistrel::builtin
