/*
 * Builds one block out of child blocks: it owns the children, republishes chosen child ports under
 * outer names and records type-checked connections between them. The add_ calls check their
 * arguments at once and throw with the caller's source location. Exports are stored as child and
 * port name and resolved at each lookup. Children start in the order they were added; stopping and
 * destruction go backwards, each child under a BlockContext that carries its path.
 */
#include "vistrel/superblock.h"

#include <exception>
#include <stdexcept>

#include "vistrel/host.h"
#include "vistrel/log.h"

namespace Vistrel {

namespace {

std::string where_text(const SourceLocation& where) {
    return std::string(where.file) + ":" + std::to_string(where.line);
}

// A child's entries carry the path from the top-level block: "optics/opticsd_inbound".
std::string child_path(const Block& child) {
    // Callers ask for the path before they make the child's BlockContext, or the child's name
    // would be appended twice. With no current block the child's name stands alone.
    const std::string& parent = host::current_block_name();
    return parent.empty() ? child.get_name() : parent + "/" + child.get_name();
}

// A null block shows as "?", so add_connection can build its message before it tests for null:
// null and "out" give "?.out".
std::string end_text(const Block* block, std::string_view port) {
    return (block != nullptr ? block->get_name() : std::string("?")) + "." + std::string(port);
}

}  // namespace

struct Superblock::ChildScope::Context {
    explicit Context(std::string p) : path(std::move(p)), context(path) {}
    std::string path;  // declared first: the context refers to it
    host::BlockContext context;
};

Superblock::ChildScope::ChildScope(std::string_view child_name) {
    const std::string& parent = host::current_block_name();
    context_ = std::make_unique<Context>(parent.empty() ? std::string(child_name)
                                                        : parent + "/" + std::string(child_name));
}

Superblock::ChildScope::~ChildScope() = default;

Superblock::Superblock(std::string name, const BlockConfiguration& config)
    : Block(std::move(name), config) {}

Superblock::~Superblock() {
    destroy_children();
}

// Destroys the children one at a time, last first, each under its own path. Clearing the vector
// instead would run the destructors without that context. The path is a copy, so it outlives the
// child whose name it holds.
void Superblock::destroy_children() {
    while (!children_.empty()) {
        const std::string path = child_path(*children_.back());
        host::BlockContext context(path);
        children_.pop_back();
    }
}

// Takes ownership. The returned pointer stays valid as children_ grows, since only the owning
// pointers move, and ends with destroy_children(). The order of these calls is the start order.
Block* Superblock::add_block(UniqueDlPtr<Container> block, SourceLocation where) {
    if (!block) {
        throw std::invalid_argument(where_text(where) + ": null block added to '" + get_name() +
                                    "'");
    }
    children_.push_back(std::move(block));
    return children_.back().get();
}

void Superblock::add_inport(std::string outer_name, Container* child, std::string_view child_port,
                            SourceLocation where) {
    if (child == nullptr || child->get_inport(child_port) == nullptr) {
        throw std::runtime_error(where_text(where) + ": superblock '" + get_name() +
                                 "' exports a missing input '" + std::string(child_port) + "'");
    }
    // Lookup returns the first match, so a second export of the same name could never be reached.
    // Inputs and outputs are separate lists: one of each may share a name.
    for (const auto& e : inports_) {
        if (e.outer_name == outer_name) {
            throw std::runtime_error(where_text(where) + ": superblock '" + get_name() +
                                     "' exports two inputs named '" + outer_name + "'");
        }
    }
    inports_.push_back({std::move(outer_name), child, std::string(child_port)});
}

void Superblock::add_outport(std::string outer_name, Container* child, std::string_view child_port,
                             SourceLocation where) {
    if (child == nullptr || child->get_outport(child_port) == nullptr) {
        throw std::runtime_error(where_text(where) + ": superblock '" + get_name() +
                                 "' exports a missing output '" + std::string(child_port) + "'");
    }
    for (const auto& e : outports_) {
        if (e.outer_name == outer_name) {
            throw std::runtime_error(where_text(where) + ": superblock '" + get_name() +
                                     "' exports two outputs named '" + outer_name + "'");
        }
    }
    outports_.push_back({std::move(outer_name), child, std::string(child_port)});
}

void Superblock::add_connection(Container* from, std::string from_port, Container* to,
                                std::string to_port, SourceLocation where) {
    // Checked here, so that a wiring fault leaves the constructor that made it.
    const std::string context = where_text(where) + ": superblock '" + get_name() +
                                "': connection '" + end_text(from, from_port) + "' -> '" +
                                end_text(to, to_port) + "': ";
    const OutPortInternal* out = from != nullptr ? from->get_outport(from_port) : nullptr;
    if (out == nullptr) {
        throw std::runtime_error(context + "no output '" + end_text(from, from_port) + "'");
    }
    const InPortInternal* in = to != nullptr ? to->get_inport(to_port) : nullptr;
    if (in == nullptr) {
        throw std::runtime_error(context + "no input '" + end_text(to, to_port) + "'");
    }
    if (!(out->get_datatype() == in->get_datatype())) {
        throw std::runtime_error(context + "output carries \"" + out->get_datatype().id() +
                                 "\" but input takes \"" + in->get_datatype().id() + "\"");
    }
    // An input takes one source, while an output may feed several inputs. After a.out -> c.in,
    // b.out -> c.in throws but a.out -> d.in is accepted. Port objects are compared, not names, so
    // an input reached by two exported names still counts as one.
    for (const Connection& c : connections_) {
        if (c.to->get_inport(c.to_port) == in) {
            throw std::runtime_error(context + "input is connected already (from '" +
                                     end_text(c.from, c.from_port) + "')");
        }
    }
    connections_.push_back({from, std::move(from_port), to, std::move(to_port), where});
}

// Follows one level of export: the child resolves its own port name in turn. An unknown name gives
// null, which the add_ calls of an enclosing superblock report as missing.
InPortInternal* Superblock::get_inport(std::string_view name) {
    for (const auto& e : inports_) {
        if (e.outer_name == name) {
            return e.child->get_inport(e.child_port);
        }
    }
    return nullptr;
}

std::vector<std::string> Superblock::get_inport_names() const {
    std::vector<std::string> names;
    for (const auto& e : inports_) {
        names.push_back(e.outer_name);
    }
    return names;
}

OutPortInternal* Superblock::get_outport(std::string_view name) {
    for (const auto& e : outports_) {
        if (e.outer_name == name) {
            return e.child->get_outport(e.child_port);
        }
    }
    return nullptr;
}

std::vector<std::string> Superblock::get_outport_names() const {
    std::vector<std::string> names;
    for (const auto& e : outports_) {
        names.push_back(e.outer_name);
    }
    return names;
}

// Flattens the tree depth first, in the order of adding. A nested superblock contributes its
// leaves, not itself; children() gives the direct children.
std::vector<Block*> Superblock::get_blocks() {
    std::vector<Block*> leaves;
    for (auto& c : children_) {
        for (Block* b : c->get_blocks()) {
            leaves.push_back(b);
        }
    }
    return leaves;
}

std::vector<Block*> Superblock::children() {
    std::vector<Block*> out;
    for (auto& c : children_) {
        out.push_back(c.get());
    }
    return out;
}

// This level's connections come first, then the children's. Endpoints stay as they were added, so
// one may name a port that a nested superblock exports.
std::vector<Connection> Superblock::get_connections() const {
    std::vector<Connection> all = connections_;
    for (const auto& c : children_) {
        for (auto& inner : c->get_connections()) {
            all.push_back(std::move(inner));
        }
    }
    return all;
}

std::vector<PortInfo> Superblock::get_inports_info() const {
    std::vector<PortInfo> info;
    for (const auto& e : inports_) {
        const InPortInternal* p = e.child->get_inport(e.child_port);
        info.push_back({e.outer_name, p != nullptr ? p->get_datatype().id() : std::string()});
    }
    return info;
}

std::vector<PortInfo> Superblock::get_outports_info() const {
    std::vector<PortInfo> info;
    for (const auto& e : outports_) {
        const OutPortInternal* p = e.child->get_outport(e.child_port);
        info.push_back({e.outer_name, p != nullptr ? p->get_datatype().id() : std::string()});
    }
    return info;
}

std::vector<FdPortInfo> Superblock::get_fdports_info() const {
    std::vector<FdPortInfo> info;
    for (const auto& c : children_) {
        for (auto& f : c->get_fdports_info()) {
            info.push_back(std::move(f));
        }
    }
    return info;
}

void Superblock::start() {
    // Counts the children whose start() returned, so the one that threw is not stopped. If the
    // third of three throws, started is 2 and the rollback stops index 1, then 0.
    std::size_t started = 0;
    try {
        for (; started < children_.size(); ++started) {
            const std::string path = child_path(*children_[started]);
            host::BlockContext context(path);
            children_[started]->start();
        }
    } catch (...) {
        // The children started already are stopped again, last first; the failure leaves.
        while (started > 0) {
            try {
                // Lowered before anything can throw, or a failing stop() would be tried again
                // without end.
                --started;
                const std::string path = child_path(*children_[started]);
                host::BlockContext context(path);
                children_[started]->stop();
            } catch (const std::exception& e) {
                logger(1, "%s", e.what());
            } catch (...) {
                logger(1, "%s", "unknown exception");
            }
        }
        // The inner handlers are done, so this rethrows the failure from start(), not one from
        // stop().
        throw;
    }
}

void Superblock::stop() {
    // Every child is stopped; the first failure leaves after that, later ones are logged.
    std::exception_ptr failure;
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        try {
            const std::string path = child_path(**it);
            host::BlockContext context(path);
            (*it)->stop();
        } catch (...) {
            // Kept rather than thrown, so the remaining children are still stopped. If the last
            // and the first child both fail, the last one's exception leaves and the first one's
            // is logged.
            if (!failure) {
                failure = std::current_exception();
                continue;
            }
            try {
                throw;
            } catch (const std::exception& e) {
                logger(1, "%s", e.what());
            } catch (...) {
                logger(1, "%s", "unknown exception");
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace Vistrel
