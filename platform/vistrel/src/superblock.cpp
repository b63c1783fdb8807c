#include "vistrel/superblock.h"

#include <exception>
#include <stdexcept>

#include "vistrel/log.h"

namespace Vistrel {

namespace {

std::string where_text(const SourceLocation& where) {
    return std::string(where.file) + ":" + std::to_string(where.line);
}

}  // namespace

Superblock::Superblock(std::string name, const BlockConfiguration& config)
    : Block(std::move(name), config) {}

Superblock::~Superblock() {
    destroy_children();
}

void Superblock::destroy_children() {
    while (!children_.empty()) {
        children_.pop_back();
    }
}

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
    inports_.push_back({std::move(outer_name), child, std::string(child_port)});
}

void Superblock::add_outport(std::string outer_name, Container* child, std::string_view child_port,
                             SourceLocation where) {
    if (child == nullptr || child->get_outport(child_port) == nullptr) {
        throw std::runtime_error(where_text(where) + ": superblock '" + get_name() +
                                 "' exports a missing output '" + std::string(child_port) + "'");
    }
    outports_.push_back({std::move(outer_name), child, std::string(child_port)});
}

void Superblock::add_connection(Container* from, std::string from_port, Container* to,
                                std::string to_port, SourceLocation where) {
    connections_.push_back({from, std::move(from_port), to, std::move(to_port), where});
}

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
    std::size_t started = 0;
    try {
        for (; started < children_.size(); ++started) {
            children_[started]->start();
        }
    } catch (...) {
        // The children started already are stopped again, last first; the failure leaves.
        while (started > 0) {
            try {
                children_[--started]->stop();
            } catch (const std::exception& e) {
                logger(1, "%s", e.what());
            } catch (...) {
                logger(1, "%s", "unknown exception");
            }
        }
        throw;
    }
}

void Superblock::stop() {
    // Every child is stopped; the first failure leaves after that, later ones are logged.
    std::exception_ptr failure;
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        try {
            (*it)->stop();
        } catch (...) {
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
