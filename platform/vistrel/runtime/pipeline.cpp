// A pipeline: named blocks, their connections and their lifecycle (see
// vistrel/runtime/pipeline.h).

#include <algorithm>

#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/runtime/pipeline.h"

namespace Vistrel::runtime {

namespace {

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out.empty() ? "none" : out;
}

// "block.port", split at the last dot.
std::pair<std::string, std::string> split_endpoint(std::string_view endpoint) {
    // The last dot splits, so a block name may hold dots of its own: "a.b.out" gives block "a.b"
    // and port "out". The next test turns away an end with no dot, or with nothing before or after
    // the last one, so both halves handed back are non-empty.
    const auto dot = endpoint.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == endpoint.size()) {
        throw Error("connection end '" + std::string(endpoint) + "' is not of the form block.port");
    }
    return {std::string(endpoint.substr(0, dot)), std::string(endpoint.substr(dot + 1))};
}

}  // namespace

// The dispatcher is given loop_ here. Members are built in the order the class declares them, so
// loop_ has to stay declared ahead of dispatcher_.
Pipeline::Pipeline(const Registry& registry, const InitTools& tools)
    : registry_(registry), tools_(tools), dispatcher_(loop_, Dispatcher::OnError::log_and_count) {}

// Blocks go in the reverse of the order they were added, after stop() has stopped those still
// started. The dispatcher lets go of each block before it is destroyed, so it is not left with a
// reference to a dead one.
Pipeline::~Pipeline() {
    stop();
    while (!nodes_.empty()) {
        Node& last = nodes_.back();
        dispatcher_.remove(*last.block);
        {
            // Destroying the block runs its own code, so this happens under a context that carries
            // its name, as setup, start and stop do.
            const std::string name = last.name;
            host::BlockContext context(name);
            last.block = UniqueDlPtr<Container>();
        }
        // `last` refers into nodes_, so the index entry has to be erased by that name before
        // pop_back() ends the node.
        by_name_.erase(last.name);
        nodes_.pop_back();
    }
    if (bus_attached_) {
        loop_.detach_bus();
    }
}

void Pipeline::attach_bus(Bus& bus) {
    loop_.attach_bus(bus.get_bus());
    bus_attached_ = true;
}

// Creates a block through the registry and adds it. The state and the name are checked first, so a
// refused call builds nothing. The reference returned is to the block itself, which its node owns
// until the pipeline is destroyed.
Block& Pipeline::add(const std::string& type_name, const std::string& name,
                     const BlockConfiguration& config) {
    if (state_ != State::building) {
        throw Error("block '" + name + "' is added after setup");
    }
    if (find(name) != nullptr) {
        throw Error("block name '" + name + "' is used twice");
    }
    UniqueDlPtr<Container> block = registry_.create(type_name, name, config, tools_);
    Block& added = *block;
    nodes_.push_back({name, type_name, std::move(block), {}, false});
    try {
        dispatcher_.add(added);
    } catch (...) {
        // pop_back() destroys the block while the context is still in place, so the context gets a
        // string that belongs to neither the node nor the caller.
        const std::string copy = name;
        host::BlockContext context(copy);
        nodes_.pop_back();
        throw;
    }
    // Positions are stored, not pointers, since nodes_ may move its elements as it grows. They
    // stay right because nodes are appended and removed at the end alone. A node that the
    // dispatcher refused is gone by now and never gets an entry.
    by_name_.emplace(name, nodes_.size() - 1);
    return added;
}

// Takes over a block built elsewhere, under the name the block itself reports. Ownership passes
// with the call: when this throws, the block is destroyed and not given back.
Block& Pipeline::add(UniqueDlPtr<Container> block, std::string type_name) {
    if (!block) {
        throw Error("a null block is added");
    }
    const std::string name = block->get_name();
    if (state_ != State::building) {
        throw Error("block '" + name + "' is added after setup");
    }
    if (find(name) != nullptr) {
        throw Error("block name '" + name + "' is used twice");
    }
    Block& added = *block;
    nodes_.push_back({name, std::move(type_name), std::move(block), {}, false});
    try {
        dispatcher_.add(added);
    } catch (...) {
        nodes_.pop_back();
        throw;
    }
    by_name_.emplace(name, nodes_.size() - 1);
    return added;
}

void Pipeline::connect(std::string_view from, std::string_view to) {
    auto [from_block, from_port] = split_endpoint(from);
    auto [to_block, to_port] = split_endpoint(to);
    connect(from_block, from_port, to_block, to_port);
}

void Pipeline::connect(const std::string& from_block, const std::string& from_port,
                       const std::string& to_block, const std::string& to_port) {
    const std::string from = from_block + "." + from_port;
    const std::string to = to_block + "." + to_port;
    const std::string context = "connection '" + from + "' -> '" + to + "': ";
    // Just a running pipeline refuses. Connections can be made before setup, after it, and again
    // once the pipeline is stopped.
    if (state_ == State::started) {
        throw Error(context + "the pipeline is running");
    }
    Block* source = find(from_block);
    if (source == nullptr) {
        throw Error(context + "no block named '" + from_block + "'");
    }
    Block* sink = find(to_block);
    if (sink == nullptr) {
        throw Error(context + "no block named '" + to_block + "'");
    }
    OutPortInternal* out = source->get_outport(from_port);
    if (out == nullptr) {
        throw Error(context + "block '" + from_block + "' has no output '" + from_port +
                    "' (outputs: " + join(source->get_outport_names()) + ")");
    }
    InPortInternal* in = sink->get_inport(to_port);
    if (in == nullptr) {
        throw Error(context + "block '" + to_block + "' has no input '" + to_port +
                    "' (inputs: " + join(sink->get_inport_names()) + ")");
    }
    dispatcher_.connect(*out, *in, from, to, sink);
}

void Pipeline::setup() {
    // Lets start() call this every time: once the blocks are set up, or stopped after a run,
    // nothing is set up again.
    if (state_ != State::building) {
        return;
    }
    for (Node& n : nodes_) {
        host::BlockContext context(n.name);
        // Noted before the call, so that when a block throws its name stays behind in
        // failed_block_. The state then stays `building`, and another setup() begins again from
        // the first block.
        failed_block_ = n.name;
        n.facts = n.block->setup(n.block->get_config());
    }
    failed_block_.clear();
    state_ = State::set_up;
}

const Pipeline::Node& Pipeline::node(std::string_view name) const {
    if (const auto found = by_name_.find(name); found != by_name_.end()) {
        return nodes_[found->second];
    }
    throw Error("no block named '" + std::string(name) + "'");
}

const BlockConfiguration& Pipeline::facts(std::string_view block) const {
    return node(block).facts;
}

const std::string& Pipeline::type_of(std::string_view block) const {
    return node(block).type;
}

// Starts the blocks in the order they were added, setting them up first if need be. A stopped
// pipeline can be started again, and keeps the facts from its first setup.
void Pipeline::start() {
    if (state_ == State::started) {
        return;
    }
    setup();
    try {
        for (Node& n : nodes_) {
            host::BlockContext context(n.name);
            failed_block_ = n.name;
            n.block->start();
            n.started = true;
        }
        failed_block_.clear();
        // Ports made in start() are watched from here on.
        dispatcher_.refresh();
    } catch (...) {
        // Stops the blocks that did start, in reverse. The one that threw has no `started` mark
        // and is passed over. stop() leaves failed_block_ alone, so the name is still there for
        // the caller.
        stop();
        throw;
    }
    state_ = State::started;
}

void Pipeline::stop() {
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
        if (!it->started) {
            continue;
        }
        // Cleared before the call, so a block whose stop() throws is not stopped a second time by
        // a later stop() or by the destructor. Exceptions are logged and go no further, which lets
        // the remaining blocks be stopped too.
        it->started = false;
        host::BlockContext context(it->name);
        try {
            it->block->stop();
        } catch (const std::exception& e) {
            logger(1, "%s", e.what());
        } catch (...) {
            logger(1, "%s", "unknown exception");
        }
    }
    // After a failed start() the state is still `set_up` and stays so. Just a pipeline that was
    // running becomes `stopped`.
    if (state_ == State::started) {
        state_ = State::stopped;
    }
}

void Pipeline::require_running(const char* what) const {
    if (state_ != State::started) {
        throw Error(std::string(what) + ": the pipeline is not started");
    }
}

void Pipeline::run() {
    require_running("run");
    loop_.run();
}

bool Pipeline::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    require_running("run_until");
    return loop_.run_until(done, timeout);
}

void Pipeline::run_for(std::chrono::milliseconds duration) {
    require_running("run_for");
    loop_.run_for(duration);
}

std::vector<Block*> Pipeline::blocks() const {
    std::vector<Block*> out;
    out.reserve(nodes_.size());
    for (const Node& n : nodes_) {
        out.push_back(n.block.get());
    }
    return out;
}

Block* Pipeline::find(std::string_view name) const {
    const auto found = by_name_.find(name);
    return found != by_name_.end() ? nodes_[found->second].block.get() : nullptr;
}

// Sums over the leaves that the block's get_blocks() names, as runs and errors are counted per
// leaf. leaf_stats() gives the same counts one by one, for the dispatcher's leaves.
BlockStats Pipeline::stats(std::string_view block) const {
    const Node& n = node(block);
    BlockStats s{n.name};
    for (Block* leaf : n.block->get_blocks()) {
        s.runs += dispatcher_.runs(*leaf);
        s.errors += dispatcher_.errors(*leaf);
    }
    return s;
}

std::vector<BlockStats> Pipeline::leaf_stats() const {
    std::vector<BlockStats> out;
    for (Block* leaf : dispatcher_.leaves()) {
        out.push_back({leaf->get_name(), dispatcher_.runs(*leaf), dispatcher_.errors(*leaf),
                       dispatcher_.path(*leaf)});
    }
    return out;
}

}  // namespace Vistrel::runtime
