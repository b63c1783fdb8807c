// OpticsConnection and its frame-inject variant (see the header).

#include "optics_connection.h"

#include <stdexcept>
#include "file_optics_data_source.h"
#include "optics_inbound.h"
#include "opticsd_dbus_data_source.h"
#include "opticsd_outbound.h"
#include "vistrel/log.h"

namespace {

using Vistrel::PortKind;

// Every output of the inbound child, in the superblock's own order.
constexpr const char* kInboundOutputs[] = {
    "dioptre_out",
    "dioptre_ts_out",
    "dioptre_extended_limits_out",
    "focus_move_responses_out",
    "magnification_out",
    "magnification_datacache_out",
    "magnification_moving_out",
    "magnification_target_out",
    "efl_out",
    "f_number_out",
    "f_number_range_out",
    "ir_cut_state_out",
    "IrCutFilter",
    "light_measure_out",
    "reset_done_out",
    "focus_reset_done_out",
    "lens_changed_out",
};
// Checked while compiling, so a list that no longer matches the child's outputs stops the build
// instead of failing when the ports are exported.
static_assert(Vistrel::same_ports(OpticsInbound::ports, PortKind::out, kInboundOutputs));

constexpr const char* kInboundInput = "timestamp_in";
static_assert(Vistrel::has_port(OpticsInbound::ports, kInboundInput, PortKind::in));

// The outbound child's inputs that the superblock takes from outside; the reset it is told
// of comes from the inbound child.
constexpr const char* kOutboundInputs[] = {"dioptre_ctrl_in", "f_number_in",
                                           "daynight_environment_in"};
// This check runs one way only: each listed name must be an input of the child, while the child
// may have further inputs, such as "optics_reset_done_in", that are not listed.
constexpr bool outbound_has_inputs() {
    for (const char* name : kOutboundInputs) {
        if (!Vistrel::has_port(OpticsdOutbound::ports, name, PortKind::in)) {
            return false;
        }
    }
    return true;
}
static_assert(outbound_has_inputs());

const char* yes_no(bool value) {
    return value ? "Yes" : "No";
}

}  // namespace

OpticsConnection::OpticsConnection(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Superblock(std::move(name), config) {}

// The children belong to the base class and are destroyed after this body has run. A child that
// listens to the source thus outlives its subscription, which ends with the source. In return, a
// child's destructor must not use the source or the socket it was lent.
OpticsConnection::~OpticsConnection() {
    dioptre_socket_.reset();
    data_source_.reset();
}

// The calls here fix the export order, the input before the outputs, so a port that has to precede
// "timestamp_in" must be added before this is called.
void OpticsConnection::connect_inbound_ports(Vistrel::Block& inbound) {
    add_inport(kInboundInput, &inbound, kInboundInput);
    for (const char* name : kInboundOutputs) {
        add_outport(name, &inbound, name);
    }
}

void OpticsConnection::connect_outbound_ports(Vistrel::Block& outbound) {
    for (const char* name : kOutboundInputs) {
        add_inport(name, &outbound, name);
    }
}

// Needs data_source_, which the derived constructors fill in. A single probe feeds both the facts
// and the log, so the two agree. The iris type, light measure, reset state and lens id are logged
// but not returned.
Vistrel::BlockConfiguration OpticsConnection::setup(const Vistrel::BlockConfiguration&) {
    const OpticsInfo info = data_source_->probe();
    Vistrel::BlockConfiguration facts;
    facts.set("OpticsName", info.optics_name);
    facts.set("DCIris", info.dc_iris);
    facts.set("PIris", info.p_iris);
    facts.set("CurrentIRCut", info.current_ir_cut);
    facts.set("IRCut", info.ir_cut);
    facts.set("LightSensor", info.light_sensor);
    facts.set("CalibrationDataPath", info.calibration_data_path);
    facts.set("MotorizedFocus", info.motorized_focus);
    facts.set("MaxMagnification", info.max_magnification);

    Vistrel::ilog(4) << "  Lens name:    " << info.optics_name;
    if (!info.iris_type.empty()) {
        Vistrel::ilog(4) << "  Iris type:  " << info.iris_type;
    }
    Vistrel::ilog(4) << "  DCiris:       " << yes_no(info.dc_iris);
    Vistrel::ilog(4) << "  Piris:        " << yes_no(info.p_iris);
    // The day or night state is shown only when there is a filter. The frame-inject source reports
    // true for both ir_cut and current_ir_cut, which gives "Yes (currently: Day)".
    if (info.ir_cut) {
        Vistrel::ilog(4) << "  IR-Cut:       Yes (currently: "
                         << (info.current_ir_cut ? "Day" : "Night") << ")";
    } else {
        Vistrel::ilog(4) << "  IR-Cut:       No";
    }
    if (info.light_sensor) {
        Vistrel::ilog(4) << "  Light sensor: Yes (currently: " << info.light_measure << ")";
    } else {
        Vistrel::ilog(4) << "  Light sensor: No";
    }
    Vistrel::ilog(4) << "  Motorized focus: " << yes_no(info.motorized_focus);
    Vistrel::ilog(4) << "  Lens reset ready: " << yes_no(info.reset_ready);
    Vistrel::ilog(4) << "  Current lens Id: " << info.current_lens_id;
    return facts;
}

OpticsConnectionFrameInject::OpticsConnectionFrameInject(std::string name,
                                                         const Vistrel::BlockConfiguration& config,
                                                         const Vistrel::InitTools&)
    : OpticsConnection(std::move(name), config) {
    auto source = std::make_unique<FileOpticsDataSource>();
    // Applied before the child is handed the source, so the name and path are already in place for
    // anything that queries it. An error from the file check leaves the constructor here, before a
    // child exists.
    source->applyOpticsName(config.getString("optics_name", ""));
    Vistrel::Block* inbound = nullptr;
    {
        // The inner block ends the scope object as soon as the child is built; the pointer is
        // declared outside because the port calls below need it.
        ChildScope scope("opticsd_inbound");
        inbound = add_block(Vistrel::make_unique_dl<OpticsInboundFrameInject>(
            "opticsd_inbound", config, source.get()));
    }
    // Added ahead of connect_inbound_ports() to keep "meta_data_in" first among the exported
    // ports.
    add_inport("meta_data_in", inbound, "meta_data_in");
    // Moving the unique_ptr changes the owner but not the object's address, so the pointer already
    // lent to the child stays valid.
    data_source_ = std::move(source);
    connect_inbound_ports(*inbound);
}

OpticsConnectionOpticsd::OpticsConnectionOpticsd(std::string name,
                                                 const Vistrel::BlockConfiguration& config,
                                                 const Vistrel::InitTools& tools)
    : OpticsConnection(std::move(name), config) {
    const std::string service = config.getString("dbus_service");
    const std::string object = config.getString("dbus_object");
    auto source = std::make_unique<OpticsdDbusDataSource>(tools.bus, service, object);
    // An unknown answer and a plain false are treated alike: no socket is made, and both children
    // below receive a null socket pointer.
    if (const std::optional<bool> focus = source->getControllableFocus(); focus && *focus) {
        const std::optional<std::int32_t> handle = source->getDioptreHandle();
        // Tests whether there is an answer, not its value, so a descriptor numbered 0 is accepted.
        if (!handle) {
            throw std::runtime_error("Failed to get dioptre file handle");
        }
        dioptre_socket_ = std::make_unique<DioptreSocket>(*handle);
    }
    Vistrel::Block* inbound = nullptr;
    {
        ChildScope scope("opticsd_inbound");
        // The socket has to be settled before this point, since both children are given the same
        // source and socket pointers when they are built.
        inbound = add_block(Vistrel::make_unique_dl<OpticsInboundOpticsd>(
            "opticsd_inbound", config, source.get(), dioptre_socket_.get()));
    }
    Vistrel::Block* outbound = nullptr;
    {
        ChildScope scope("opticsd_outbound");
        outbound = add_block(Vistrel::make_unique_dl<OpticsdOutbound>(
            "opticsd_outbound", config, source.get(), dioptre_socket_.get()));
    }
    data_source_ = std::move(source);
    connect_inbound_ports(*inbound);
    connect_outbound_ports(*outbound);
    // Made last because it needs both children. "reset_done_out" is exported as well as wired
    // here, while the outbound input it feeds is reachable only through this connection.
    add_connection(inbound, "reset_done_out", outbound, "optics_reset_done_in");
}
