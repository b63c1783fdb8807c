#pragma once

// OpticsdOutbound: the outgoing half of the "OpticsdConnection" superblock (child
// "opticsd_outbound"). Focus moves become SETDIOPTRESPEED and SETDIOPTRE lines on the
// shared dioptre socket, f-number requests SETF lines on its own f-number socket (repeats
// suppressed once the optics reset is done and the last value was acknowledged), and the
// day/night environment the call SetEnvironmentState of com.velk.DayNight1.
//
// Ports: OpticsdOutbound::ports ("daynight_environment_in" true = day; the fd port when the
// data source gives an f-number descriptor). Configuration: "dbus_service" and "dbus_object"
// (strings, required), where SetEnvironmentState goes.
//
// Ownership: the block owns its f-number socket and the slot of a pending call; the
// dioptre socket is the superblock's (null when the focus cannot be driven), which
// destroys it first, so the destructor does not touch it.
//
// Threads: the reply handler runs where the host dispatches its bus and shares plain
// members with process(), so the host must not run both at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "optics_data_source.h"
#include "opticsd_socket.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

// "ffi": a focus move request; the move id comes back in opticsd's answers.
struct dioptre_ctrl {
    float dioptre;
    float speed;
    std::int32_t move_id;
};

// "f".
struct f_number {
    float value;
};

class OpticsdOutbound : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<dioptre_ctrl>("dioptre_ctrl_in", datatype_id::dioptre_ctrl),
        Vistrel::in_port<f_number>("f_number_in", datatype_id::f_number),
        Vistrel::in_port<bool>("daynight_environment_in", datatype_id::boolean),
        Vistrel::in_port<bool>("optics_reset_done_in", datatype_id::boolean),
        Vistrel::fd_port("f_number_socket"),
    };

    // `dioptre_socket` may be null. Throws when the f-number descriptor cannot be made
    // non-blocking, and for a missing "dbus_service" or "dbus_object".
    OpticsdOutbound(std::string name, const Vistrel::BlockConfiguration& config,
                    OpticsDataSource* source, DioptreSocket* dioptre_socket);
    ~OpticsdOutbound() override;

    bool process() override;

  private:
    static int on_set_environment_reply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
    void send_environment(bool day);

    Vistrel::InPort<dioptre_ctrl>* dioptre_ctrl_in_;
    Vistrel::InPort<f_number>* f_number_in_;
    Vistrel::InPort<bool>* daynight_environment_in_;
    Vistrel::InPort<bool>* optics_reset_done_in_;
    Vistrel::FdPort* f_number_socket_port_ = nullptr;
    DioptreSocket* dioptre_socket_;
    std::unique_ptr<FNumberSocket> f_number_socket_;
    float last_f_number_sent_ = -1.0f;
    float last_f_number_acked_ = -1.0f;
    std::string dbus_service_;
    std::string dbus_object_;
    std::optional<bool> environment_state_sent_;  // true = day
    Vistrel::SlotPtr set_environment_slot_;
    bool told_no_bus_ = false;  // a host without a bus is logged once
    bool told_closed_ = false;  // the connection closed, and that was said
};
