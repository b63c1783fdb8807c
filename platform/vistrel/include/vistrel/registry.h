/*
 * Turns a block class into a factory filed under a type name. register_block wraps T's constructor
 * in a captureless lambda and hands it to the virtual register_factory, so implementations deal
 * only with names and factories; no block is built until the factory is called.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "vistrel/block.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"

namespace Vistrel {

using BlockFactory =
    std::function<std::unique_ptr<Block>(std::string, const BlockConfiguration&, const InitTools&)>;

class IRegistry {
  public:
    virtual void register_factory(std::string type_name, BlockFactory factory) = 0;
    virtual ~IRegistry() = default;

    // The factory hands the InitTools only to classes whose constructor takes them.
    template <class T>
    void register_block(std::string type_name) {
        register_factory(
            std::move(type_name),
            [](std::string name, const BlockConfiguration& config,
               const InitTools& tools) -> std::unique_ptr<Block> {
                std::string instance(std::move(name));
                // Decided per T at compile time: the branch not taken is never instantiated, so a
                // class with only the two-argument constructor still compiles, and one with both
                // gets the tools.
                if constexpr (std::is_constructible_v<T, std::string, const BlockConfiguration&,
                                                      const InitTools&>) {
                    return std::make_unique<T>(instance, config, tools);
                } else {
                    return std::make_unique<T>(instance, config);
                }
            });
    }
};

}  // namespace Vistrel
