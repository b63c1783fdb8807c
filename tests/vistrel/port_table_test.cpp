// Ports made from a block's table: their order, kinds and datatypes, the typed binding, and
// the compile-time checks a superblock makes of a child's table.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/port_table.h"

namespace {

using Vistrel::PortKind;

// The base constructor makes the ports from the table, then the constructor body points the typed
// members at them. The block owns the ports; the members are only borrowed pointers, null until
// bound.
class TableBlock : public Vistrel::Block {
  public:
    // Constant at compile time, so the static_asserts at the end can read the same table that the
    // running block uses. Inputs and outputs are interleaved on purpose for the order checks.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<std::int32_t>("a_in", "/x.i/int"),
        Vistrel::out_port<float>("b_out", "/x.f/float"),
        Vistrel::event_port("c_trigger"),
        Vistrel::in_port<float>("d_in", "/x.f/float", false),
        Vistrel::fd_port("e_socket"),
        Vistrel::out_port<bool>("f_out", "/x.b/bool"),
    };

    TableBlock() : Vistrel::Block("t", {}, ports) {
        bind_port(a_in_, "a_in");
        bind_port(b_out_, "b_out");
        bind_port(c_trigger_, "c_trigger");
    }
    bool process() override { return true; }

    // Lets a test ask own_port for any port type, including wrong ones.
    template <class P>
    P* port(const std::string& name) const {
        return own_port<P>(name);
    }

    Vistrel::InPort<std::int32_t>* a_in_ = nullptr;
    Vistrel::OutPort<float>* b_out_ = nullptr;
    Vistrel::EventPort* c_trigger_ = nullptr;
};

std::vector<std::string> names(const std::vector<Vistrel::PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) {
        // Joining name and datatype lets one vector comparison check order, names and types
        // together, as in "a_in /x.i/int".
        out.push_back(p.name + " " + p.datatype);
    }
    return out;
}

TEST(PortTable, PortsComeInTableOrderWithTheirDatatypesAndTriggers) {
    TableBlock block;
    EXPECT_EQ(names(block.get_inports_info()),
              (std::vector<std::string>{"a_in /x.i/int", "d_in /x.f/float"}));
    EXPECT_EQ(names(block.get_outports_info()),
              (std::vector<std::string>{"b_out /x.f/float", "f_out /x.b/bool"}));
    // ASSERT guards the indexing that follows.
    ASSERT_EQ(block.own_eventports().size(), 1u);
    EXPECT_EQ(block.own_eventports()[0]->get_name(), "c_trigger");
    EXPECT_TRUE(block.own_fdports().empty());  // the block makes those, with a descriptor
    EXPECT_TRUE(block.get_inport("a_in")->triggers_run());
    // The false in d_in's table entry turns its trigger off; a_in leaves that argument out and
    // triggers.
    EXPECT_FALSE(block.get_inport("d_in")->triggers_run());
    // The bound members are the ports the block owns.
    EXPECT_EQ(block.a_in_, block.get_inport("a_in"));
    EXPECT_EQ(block.b_out_, block.get_outport("b_out"));
    EXPECT_EQ(block.c_trigger_, block.own_eventports()[0].get());
}

TEST(PortTable, BindingAPortUnderAnotherTypeOrNameThrows) {
    TableBlock block;
    // Right name and kind, wrong record type. The next two lines ask for the wrong kind and for an
    // unknown name; each throws instead of returning null.
    EXPECT_THROW(block.port<Vistrel::InPort<float>>("a_in"), std::logic_error);
    EXPECT_THROW(block.port<Vistrel::OutPort<float>>("a_in"), std::logic_error);
    EXPECT_THROW(block.port<Vistrel::OutPort<float>>("missing"), std::logic_error);
    // An output bound to a record type other than the one its table declares.
    EXPECT_THROW(block.port<Vistrel::OutPort<std::int32_t>>("b_out"), std::logic_error);
    EXPECT_THROW(block.port<Vistrel::OutPort<float>>("f_out"), std::logic_error);
    // An fd entry is in the table but cannot be had as an event port.
    EXPECT_THROW(block.port<Vistrel::EventPort>("e_socket"), std::logic_error);
    // The counterpart to the throws: the declared type does give a port.
    EXPECT_NE(block.port<Vistrel::OutPort<bool>>("f_out"), nullptr);
}

// Listed in the reverse of table order, since same_ports must not depend on order.
constexpr const char* kAllOutputs[] = {"f_out", "b_out"};
constexpr const char* kMissingOne[] = {"f_out"};
// Two names, as many as the table has outputs, so comparing counts alone would accept it.
constexpr const char* kTwice[] = {"f_out", "f_out"};
// Both names exist and the count fits, but a_in is an input.
constexpr const char* kWrongKind[] = {"f_out", "a_in"};
static_assert(Vistrel::same_ports(TableBlock::ports, PortKind::out, kAllOutputs));
static_assert(!Vistrel::same_ports(TableBlock::ports, PortKind::out, kMissingOne));
static_assert(!Vistrel::same_ports(TableBlock::ports, PortKind::out, kTwice));
static_assert(!Vistrel::same_ports(TableBlock::ports, PortKind::out, kWrongKind));
// has_port looks at the table alone, so it finds e_socket although the constructed block has no fd
// port yet. The kind must match as well as the name.
static_assert(Vistrel::has_port(TableBlock::ports, "e_socket", PortKind::fd));
static_assert(!Vistrel::has_port(TableBlock::ports, "e_socket", PortKind::event));

}  // namespace
