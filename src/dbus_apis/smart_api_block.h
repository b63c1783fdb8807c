#pragma once

// SmartApiBlock ("SceneIntelligenceAPI"): serves the scene-intelligence settings as the API
// object "SceneIntelligence" (interfaces com.velk.SceneIntelligence and
// com.velk.BackgroundAppearance), publishes them as a background_appearance_settings record
// on each frame tick where they changed, and then stores them in the host's persistent
// store ("scene-intelligence-api"), from which the constructor restores them.
//
// Ports: SmartApiBlock::ports ("trigger_in": only its trigger counts; the fd port is the
// object's executor's). Configuration: "available" and "default_mask_impact" (0.0 to 1.0)
// required; "invert_mask" (true), "sharpness_reduction" (true), "saturation_reduction" (false),
// "enabled" (true) give the defaults while clients have written nothing.

#include <string>

#include "com_velk_backgroundappearance.h"
#include "com_velk_sceneintelligence.h"
#include "ombrix/object.h"
#include "port_types.h"
#include "vistrel/block.h"
#include "vistrel/configuration.h"
#include "vistrel/port.h"
#include "vistrel/port_table.h"

class SmartApiObject : public ombrix::Object {
  public:
    explicit SmartApiObject(const Vistrel::BlockConfiguration& config);

    ombrix::autogen::com::velk::SceneIntelligence* scene_intelligence;
    ombrix::autogen::com::velk::BackgroundAppearance* background_appearance;
};

class SmartApiBlock : public Vistrel::Block {
  public:
    // In the order the block makes them.
    static constexpr Vistrel::PortSpec ports[] = {
        Vistrel::in_port<frame_timestamp>("trigger_in", datatype_id::frame_timestamp),
        Vistrel::out_port<background_appearance_settings>(
            "background_appearance_settings_out", datatype_id::background_appearance_settings),
        Vistrel::fd_port("api_fdport"),
    };

    SmartApiBlock(std::string name, const Vistrel::BlockConfiguration& config);
    ~SmartApiBlock() override;

    bool process() override;

    static constexpr const char* store_name = "scene-intelligence-api";

  private:
    background_appearance_settings current_settings() const;
    void load_properties();
    void save_properties();

    Vistrel::InPort<frame_timestamp>* trigger_in_;
    Vistrel::OutPort<background_appearance_settings>* settings_out_;
    SmartApiObject object_;
    Vistrel::FdPort* api_fdport_;
};
