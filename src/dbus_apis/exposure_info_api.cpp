/*
 * Answers gain and exposure-time queries from two optionals on the API object, which process()
 * refreshes from the exposure port. Both start empty, so a call that arrives before the first
 * record raises an error instead of returning a made-up zero. Within one pass the record is taken
 * before the executor runs, so the calls run there already see the new values.
 */
#include "dbus_apis/exposure_info_api.h"

#include <memory>

#include "datacache/datacache_reader.h"
#include "ombrix/registry.h"

namespace {

using ombrix::autogen::com::velk::ExposureInfo;

}  // namespace

ExposureInfoAIPObject::ExposureInfoAIPObject() {
    ExposureInfo::Definition definition;
    definition.GetGain = ombrix::provider::bind_member(&ExposureInfoAIPObject::get_gain);
    definition.GetExposureTime =
        ombrix::provider::bind_member(&ExposureInfoAIPObject::get_exposure_time);
    auto implementation = std::make_unique<ExposureInfo>(std::move(definition));
    check_can_add_interface(ExposureInfo::interface_name);
    // The implementation's ownership moves into the call; interface_ is a plain pointer that this
    // class does not free.
    interface_ = static_cast<ExposureInfo*>(add_interface_internal(std::move(implementation)));
}

double ExposureInfoAIPObject::get_gain() {
    if (!gain) {
        throw ombrix::invalid_state_error("Gain is currently unknown, please try again later.");
    }
    return static_cast<double>(*gain);
}

double ExposureInfoAIPObject::get_exposure_time() {
    if (!exposure_time) {
        throw ombrix::invalid_state_error(
            "Exposure time is currently unknown, please try again later.");
    }
    return static_cast<double>(*exposure_time);
}

// object_ is declared before api_fdport_, so its executor exists when the descriptor is fetched;
// keep that member order.
ExposureInfoAPI::ExposureInfoAPI(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      api_fdport_(
          make_fdport("api_fdport", object_.executor()->event_fd(), Vistrel::EVENT_READABLE)) {
    bind_port(exposure_in_, "exposure_in");
    ombrix::OmbrixHelper::global_helper().add_object(object_, "exposure_info");
}

ExposureInfoAPI::~ExposureInfoAPI() = default;

bool ExposureInfoAPI::process() {
    if (exposure_in_->is_triggered()) {
        if (const sensor_exposure* exposure = exposure_in_->get()) {
            // An empty gain vector throws here, before either value changes.
            const float g = read_scalar(exposure->gains);
            // Set together, so clients get values of one record; a null record leaves the previous
            // pair in place.
            object_.gain = g;
            object_.exposure_time = exposure->exposure_time;
        }
    }
    if (api_fdport_->is_triggered()) {
        object_.execute();
    }
    return true;
}
