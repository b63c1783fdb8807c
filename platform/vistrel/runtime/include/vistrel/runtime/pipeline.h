#pragma once

// Lifecycle of a Pipeline, all on the caller's thread:
//   add()      constructs each block now, in call (file) order, under its name;
//              a superblock's internal connections are made at once;
//   connect()  "block.port" -> "block.port", from an output to an input;
//   setup()    each top-level block's setup(own configuration), in order; facts() reads
//              what it returned;
//   start()    each top-level block in order; if one throws, those already started are
//              stopped (reverse order) and the exception leaves start();
//   run*()     the loop;
//   stop()     each started block in reverse order; an exception from a stop is logged
//              (level 1) and the others are still stopped;
//   ~Pipeline  stops what is still started, then destroys the blocks in reverse order (a
//              superblock destroys its own children). The loop is destroyed after them.
// A bus handed to attach_bus() must outlive the Pipeline: blocks may hold its slots.
//

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"
#include "vistrel/runtime/dispatcher.h"
#include "vistrel/runtime/error.h"
#include "vistrel/runtime/loop.h"
#include "vistrel/runtime/registry.h"

namespace Vistrel::runtime {

// Runs and errors of one leaf block.
struct BlockStats {
    std::string name;
    std::uint64_t runs = 0;
    std::uint64_t errors = 0;
    std::string path;  // leaves: names from the top-level block down, as the tracer gets them
};

class Pipeline {
  public:
    // `tools` are handed to every factory (host::set_tools is the caller's business).
    explicit Pipeline(const Registry& registry, const InitTools& tools = get_tools());
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Dispatches the bus on this pipeline's loop until the pipeline is destroyed.
    void attach_bus(Bus& bus);
    // Called before each wait of the loop that may block (output is flushed there).
    void set_before_wait(std::function<void()> hook) {
        dispatcher_.set_before_wait(std::move(hook));
    }

    // Constructs a block now. Throws Error for an unknown type or a name used before;
    // what the constructor throws leaves here (and nothing is added).
    Block& add(const std::string& type_name, const std::string& name,
               const BlockConfiguration& config = {});
    // Takes a block built elsewhere, under its own name.
    Block& add(UniqueDlPtr<Container> block, std::string type_name = {});

    // "block.port" (split at the last '.') to "block.port": from an output of one block
    // to an input of another. Throws Error naming the connection when a block or port is
    // unknown, the datatype ids differ, or the input is connected already.
    void connect(std::string_view from, std::string_view to);
    void connect(const std::string& from_block, const std::string& from_port,
                 const std::string& to_block, const std::string& to_port);

    void setup();
    // What the block's setup() returned (empty before setup()). Throws Error for an
    // unknown name.
    const BlockConfiguration& facts(std::string_view block) const;
    void start();  // runs setup() first if it has not run
    void stop();
    bool started() const { return state_ == State::started; }
    // The block whose setup() or start() threw last, for the message; empty when none did.
    const std::string& failed_block() const { return failed_block_; }

    // The loop; the pipeline must be started. A stop request ends each of them.
    void run();
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void run_for(std::chrono::milliseconds duration);
    // Safe from any thread, a signal handler, or a block's process().
    void request_stop() noexcept { loop_.request_stop(); }

    // Top-level blocks in order, and lookup by name (null when none).
    std::vector<Block*> blocks() const;
    Block* find(std::string_view name) const;
    const std::string& type_of(std::string_view block) const;

    // A top-level block's runs and errors, summed over its leaves.
    BlockStats stats(std::string_view block) const;
    // Every leaf, in run order.
    std::vector<BlockStats> leaf_stats() const;

    Loop& loop() { return loop_; }
    Dispatcher& dispatcher() { return dispatcher_; }

  private:
    enum class State { building, set_up, started, stopped };
    struct Node {
        std::string name;
        std::string type;
        UniqueDlPtr<Container> block;
        BlockConfiguration facts;
        bool started = false;
    };
    const Node& node(std::string_view name) const;
    void require_running(const char* what) const;

    const Registry& registry_;
    InitTools tools_;
    // Declared first: the loop and the dispatcher outlive every block.
    Loop loop_;
    Dispatcher dispatcher_;
    std::vector<Node> nodes_;
    // Name to place in nodes_: lookups by name stay constant as the pipeline grows.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
    State state_ = State::building;
    std::string failed_block_;
    bool bus_attached_ = false;
};

}  // namespace Vistrel::runtime
