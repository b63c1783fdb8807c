#pragma once

// OpticsConnection: the superblock through which a pipeline talks to the lens. It owns the
// optics data source and, for real optics with a motorized focus, the dioptre socket, and
// lends both to its children, which it destroys after them. Its ports are the children's,
// exported under their own names:
//
//   "OpticsdConnection" (OpticsConnectionOpticsd): the D-Bus data source on the host's bus
//     ("dbus_service", "dbus_object", required), children "opticsd_inbound"
//     (OpticsInboundOpticsd) and "opticsd_outbound" (OpticsdOutbound); inbound
//     "reset_done_out" feeds outbound "optics_reset_done_in".
//   "OpticsConnectionFrameInject" (OpticsConnectionFrameInject): the file data source
//     ("optics_name", default ""), child "opticsd_inbound" (OpticsInboundFrameInject) fed
//     from "meta_data_in".
//
// Exported, in this order: "meta_data_in" (frame-inject only), "timestamp_in", the 17
// outputs of the inbound child, then "dioptre_ctrl_in", "f_number_in",
// "daynight_environment_in" (opticsd only). The configuration is handed unchanged to the
// children, so their keys ("channel", ...) are set on the superblock.
//
// setup() probes the optics and returns their description as facts, logging it at level 4.

#include <memory>
#include <string>

#include "optics_data_source.h"
#include "opticsd_socket.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"
#include "vistrel/superblock.h"

class OpticsConnection : public Vistrel::Superblock {
  public:
    OpticsConnection(std::string name, const Vistrel::BlockConfiguration& config);
    // The dioptre socket goes first, then the data source, then the children.
    ~OpticsConnection() override;

    // Ignores its argument: "OpticsName", "DCIris", "PIris", "CurrentIRCut", "IRCut",
    // "LightSensor", "CalibrationDataPath", "MotorizedFocus", "MaxMagnification".
    Vistrel::BlockConfiguration setup(const Vistrel::BlockConfiguration& config) override;

  protected:
    void connect_inbound_ports(Vistrel::Block& inbound);
    void connect_outbound_ports(Vistrel::Block& outbound);

    std::unique_ptr<OpticsDataSource> data_source_;
    std::unique_ptr<DioptreSocket> dioptre_socket_;
};

class OpticsConnectionOpticsd : public OpticsConnection {
  public:
    // Throws "Failed to get dioptre file handle" when the focus can be driven but the
    // service gives no dioptre descriptor.
    OpticsConnectionOpticsd(std::string name, const Vistrel::BlockConfiguration& config,
                            const Vistrel::InitTools& tools);
};

class OpticsConnectionFrameInject : public OpticsConnection {
  public:
    // The tools are not used.
    OpticsConnectionFrameInject(std::string name, const Vistrel::BlockConfiguration& config,
                                const Vistrel::InitTools& tools);
};
