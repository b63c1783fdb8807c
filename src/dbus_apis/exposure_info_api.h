#pragma once

// ExposureInfoAPI ("ExposureAPI"): answers GetGain and GetExposureTime of the API object
// "exposure_info" (interface com.velk.ExposureInfo) from the latest sensor exposure.
//
// Ports: ExposureInfoAPI::ports; the fd port is the object's executor's, whose queued calls run
// in process() after a record that came with them is taken. No configuration keys, nothing
// stored. Try it: examples/api.json and busctl (README).

#include <optional>
#include <string>

#include "com_velk_exposureinfo.h"
#include "ombrix/object.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

class ExposureInfoAIPObject : public ombrix::Object {
  public:
    ExposureInfoAIPObject();

    // Raise invalid_state_error while the value is unknown.
    double get_gain();
    double get_exposure_time();

    std::optional<float> gain;
    std::optional<float> exposure_time;

  private:
    ombrix::autogen::com::velk::ExposureInfo* interface_;
};

class ExposureInfoAPI : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<sensor_exposure>("exposure_in", datatype_id::sensor_exposure),
        Vistrel::fd_port("api_fdport"),
    };

    ExposureInfoAPI(std::string name, const Vistrel::BlockConfiguration& config);
    ~ExposureInfoAPI() override;

    bool process() override;

  private:
    Vistrel::InPort<sensor_exposure>* exposure_in_;
    ExposureInfoAIPObject object_;
    Vistrel::FdPort* api_fdport_;
};
