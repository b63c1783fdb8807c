/*
 * Base behaviour of a block: it holds a name, a configuration and its ports, and looks ports up by
 * name or lists them. A constructor given a port table passes it to add_ports(), which turns each
 * entry into a port according to its kind. Descriptor and event ports made here also raise the
 * block's port_epoch_ and a process-wide counter that the host can read. The remaining hooks have
 * neutral defaults: start() and stop() do nothing, and a plain block has no children or
 * connections.
 */
#include "vistrel/block.h"

#include <algorithm>
#include <atomic>

#include "vistrel/host.h"

#include "vistrel/pstore.h"

namespace Vistrel {

namespace {
// Relaxed order is enough, since no other data is published through this count.
std::atomic<std::uint64_t> g_watched_ports_made{0};
}  // namespace

std::uint64_t host::watched_ports_made() {
    return g_watched_ports_made.load(std::memory_order_relaxed);
}

Block::Block(std::string name, const BlockConfiguration& config)
    : name_(std::move(name)), config_(config) {}

// Once the delegated constructor returns, the object counts as constructed, so if add_ports()
// throws, the destructor still runs and releases the ports already added.
Block::Block(std::string name, const BlockConfiguration& config, std::span<const PortSpec> ports)
    : Block(std::move(name), config) {
    add_ports(ports);
}

Block::~Block() = default;

BlockConfiguration Block::setup(const BlockConfiguration&) {
    return {};
}

const std::string& Block::get_name() const {
    return name_;
}

void Block::set_name(std::string name) {
    name_ = std::move(name);
}

// Linear search; with duplicate names the port added first wins. The result is borrowed from the
// block, and null means no such port.
InPortInternal* Block::get_inport(std::string_view name) {
    for (auto& p : inports_) {
        InPortInternal& in = p->get_inport_internal();
        if (in.get_name() == name) {
            return &in;
        }
    }
    return nullptr;
}

std::vector<std::string> Block::get_inport_names() const {
    std::vector<std::string> names;
    for (const auto& p : inports_) {
        names.push_back(p->get_inport_internal().get_name());
    }
    return names;
}

OutPortInternal* Block::get_outport(std::string_view name) {
    for (auto& p : outports_) {
        if (p->get_name() == name) {
            return p.get();
        }
    }
    return nullptr;
}

std::vector<std::string> Block::get_outport_names() const {
    std::vector<std::string> names;
    for (const auto& p : outports_) {
        names.push_back(p->get_name());
    }
    return names;
}

// A leaf block lists itself here but reports no children().
std::vector<Block*> Block::get_blocks() {
    return {this};
}

std::vector<Block*> Block::children() {
    return {};
}

std::vector<Connection> Block::get_connections() const {
    return {};
}

std::vector<PortInfo> Block::get_inports_info() const {
    std::vector<PortInfo> info;
    for (const auto& p : inports_) {
        const InPortInternal& in = p->get_inport_internal();
        info.push_back({in.get_name(), in.get_datatype().id()});
    }
    return info;
}

std::vector<PortInfo> Block::get_outports_info() const {
    std::vector<PortInfo> info;
    for (const auto& p : outports_) {
        info.push_back({p->get_name(), p->get_datatype().id()});
    }
    return info;
}

std::vector<FdPortInfo> Block::get_fdports_info() const {
    std::vector<FdPortInfo> info;
    for (const auto& p : fdports_) {
        info.push_back({p->get_name(), p->fd(), p->mask()});
    }
    return info;
}

PStore& Block::pstore() const {
    // The namespace qualifier matters: the bare name would find this member function and recurse.
    return Vistrel::pstore();
}

void Block::start() {}

void Block::stop() {}

bool Block::reconfigure(const BlockConfiguration&, const BlockConfiguration&) {
    return false;
}

// The block owns the port and the caller borrows the pointer. It stays valid when the vector
// grows, because only the unique_ptr moves, not the port.
FdPort* Block::make_fdport(std::string name, int fd, EventMask mask) {
    fdports_.push_back(std::make_unique<FdPort>(std::move(name), fd, mask));
    // A changed epoch shows that a descriptor or event port has been added since the value was
    // last looked at.
    ++port_epoch_;
    g_watched_ports_made.fetch_add(1, std::memory_order_relaxed);
    return fdports_.back().get();
}

EventPort* Block::make_eventport(std::string name) {
    eventports_.push_back(std::make_unique<EventPort>(std::move(name)));
    ++port_epoch_;
    g_watched_ports_made.fetch_add(1, std::memory_order_relaxed);
    return eventports_.back().get();
}

// Entries are handled in table order, so ports of one kind are listed in that order by the name
// and info getters.
void Block::add_ports(std::span<const PortSpec> table) {
    for (const PortSpec& spec : table) {
        switch (spec.kind) {
            case PortKind::in:
                add_inport(spec.make_in(spec));
                break;
            case PortKind::out:
                add_outport(spec.make_out(spec));
                break;
            case PortKind::event:
                make_eventport(spec.name);
                break;
            // No port is made for this kind here; make_fdport() needs an open descriptor and an
            // event mask as arguments.
            case PortKind::fd:
                break;
        }
    }
}

}  // namespace Vistrel
