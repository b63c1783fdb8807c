#pragma once

// AutoRotationMonitor: follows the positioning service's AutoRotation property (int32) for
// one channel and publishes it.
//
// Ports: AutoRotationMonitor::ports; "event_port" is fired from the bus handler when the value
// changes so that the next process() publishes it. Configuration: "channel" (int, required),
// the last element of the object path "/com/velk/Positioning/AutoRotation/<channel>". setup()
// reports "AutoRotation".
//
// Talks to com.velk.Positioning.AutoRotation on the host's bus: reads the property when
// built and again in start(), and from start() on follows its PropertiesChanged signal.
// Only signals from the connection that currently owns the service name count (see
// SignalSenderCheck).
// A host without a bus counts as a host where the service is absent.
//
// Threads: the bus handlers run where the host dispatches its bus, process() where it
// runs the block; they share only the atomic value.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "port_types.h"
#include "signal_sender_check.h"
#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

class AutoRotationMonitor : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::out_port<std::int32_t>("auto_rotation_out", datatype_id::int32),
        Vistrel::event_port("event_port"),
    };

    AutoRotationMonitor(std::string name, const Vistrel::BlockConfiguration& config,
                        const Vistrel::InitTools& tools);
    ~AutoRotationMonitor() override;

    Vistrel::BlockConfiguration setup(const Vistrel::BlockConfiguration& config) override;
    void start() override;
    bool process() override;

  private:
    std::optional<std::int32_t> read_auto_rotation(Vistrel::Bus* bus, std::int32_t channel);

  public:
    // The change-signal handler, with the block as user data.
    static int on_properties_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);

  private:
    Vistrel::OutPort<std::int32_t>* auto_rotation_out_;
    Vistrel::EventPort* event_port_;
    bool monitoring_ = true;
    std::atomic<std::int32_t> auto_rotation_{0};
    std::int32_t channel_;
    Vistrel::SlotPtr match_slot_;
    SignalSenderCheck sender_check_;
};
