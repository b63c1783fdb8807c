#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/block.h"

namespace Vistrel {

// A block made of child blocks. It owns its children (destroyed in reverse order of
// adding), exports some of their ports under outer names and connects children among
// themselves. The host runs the leaves; start and stop go to the children in order (stop
// in reverse). A child keeps its own get_name(); what it logs or reports while it starts,
// stops, runs or is destroyed, and while it is constructed under a ChildScope, carries its
// path from the top-level block ("optics/opticsd_inbound"), so that two superblocks'
// children can be told apart.
class Superblock : public Block {
  public:
    Superblock(std::string name, const BlockConfiguration& config);
    ~Superblock() override;

    InPortInternal* get_inport(std::string_view name) override;
    std::vector<std::string> get_inport_names() const override;
    OutPortInternal* get_outport(std::string_view name) override;
    std::vector<std::string> get_outport_names() const override;
    std::vector<Block*> get_blocks() override;
    std::vector<Block*> children() override;
    std::vector<Connection> get_connections() const override;
    std::vector<PortInfo> get_inports_info() const override;
    std::vector<PortInfo> get_outports_info() const override;
    std::vector<FdPortInfo> get_fdports_info() const override;
    void start() override;
    void stop() override;
    bool process() override { return true; }

  protected:
    // Held while a child is constructed, so that what its constructor logs carries its
    // path too: { ChildScope scope("inbound"); add_block(...); }.
    class ChildScope {
      public:
        explicit ChildScope(std::string_view child_name);
        ~ChildScope();
        ChildScope(const ChildScope&) = delete;
        ChildScope& operator=(const ChildScope&) = delete;

      private:
        struct Context;
        std::unique_ptr<Context> context_;
    };

    using Block::add_inport;
    using Block::add_outport;

    Block* add_block(UniqueDlPtr<Container> block,
                     SourceLocation where = SourceLocation::current());
    // Exports a child's port under an outer name. Throws std::runtime_error naming the
    // caller's location when the child has no such port or the outer name is taken.
    void add_inport(std::string outer_name, Container* child, std::string_view child_port,
                    SourceLocation where = SourceLocation::current());
    void add_outport(std::string outer_name, Container* child, std::string_view child_port,
                     SourceLocation where = SourceLocation::current());
    // Connects two children. Throws std::runtime_error naming the caller's location when a
    // port is missing, the datatype ids differ or the input is connected already.
    void add_connection(Container* from, std::string from_port, Container* to, std::string to_port,
                        SourceLocation where = SourceLocation::current());

    // Destroys the children now (last added first); for subclasses whose children must go
    // before members they borrow.
    void destroy_children();

  private:
    struct Exported {
        std::string outer_name;
        Container* child;
        std::string child_port;
    };
    std::vector<UniqueDlPtr<Container>> children_;
    std::vector<Exported> inports_;
    std::vector<Exported> outports_;
    std::vector<Connection> connections_;
};

}  // namespace Vistrel
