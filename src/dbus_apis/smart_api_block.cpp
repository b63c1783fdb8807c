#include "dbus_apis/smart_api_block.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>

#include "ombrix/registry.h"
#include "vistrel/log.h"
#include "vistrel/pstore.h"

namespace {

using ombrix::autogen::com::velk::BackgroundAppearance;
using ombrix::autogen::com::velk::SceneIntelligence;

// The key is a float: its single-precision value, widened again. A double beyond the
// float range becomes an infinity (the cast alone would be undefined), which no range holds.
double as_float(double value) {
    // NaN and infinities skip this branch because the plain cast carries them. The sign is kept:
    // 1e39 gives plus infinity, -1e39 minus infinity.
    if (std::isfinite(value) &&
        std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return std::copysign(std::numeric_limits<double>::infinity(), value);
    }
    // Rounds to the nearest float: 0.1 comes back as about 0.10000000149. The later narrowing in
    // current_settings() then loses nothing for such a value.
    return static_cast<double>(static_cast<float>(value));
}

}  // namespace

// Each definition is filled completely before it is moved into its implementation, since defaults
// and ranges travel with it. The single "available" key feeds both interfaces.
SmartApiObject::SmartApiObject(const Vistrel::BlockConfiguration& config) {
    SceneIntelligence::Definition scene;
    scene.Available.default_value = config.getBool("available");
    auto scene_implementation = std::make_unique<SceneIntelligence>(std::move(scene));
    check_can_add_interface(SceneIntelligence::interface_name);
    scene_intelligence =
        static_cast<SceneIntelligence*>(add_interface_internal(std::move(scene_implementation)));

    BackgroundAppearance::Definition background;
    background.MaskImpact.default_value = as_float(config.getFloat("default_mask_impact"));
    background.MaskImpact.ranges = {{0.0, 1.0}};
    background.Available.default_value = config.getBool("available");
    background.InvertMask.default_value = config.getBool("invert_mask", true);
    background.SharpnessReduction.default_value = config.getBool("sharpness_reduction", true);
    background.SaturationReduction.default_value = config.getBool("saturation_reduction", false);
    background.Enable.default_value = config.getBool("enabled", true);
    auto background_implementation = std::make_unique<BackgroundAppearance>(std::move(background));
    check_can_add_interface(BackgroundAppearance::interface_name);
    background_appearance = static_cast<BackgroundAppearance*>(
        add_interface_internal(std::move(background_implementation)));
}

SmartApiBlock::SmartApiBlock(std::string name, const Vistrel::BlockConfiguration& config)
    : Vistrel::Block(std::move(name), config, ports),
      object_(config),
      api_fdport_(
          make_fdport("api_fdport", object_.executor()->event_fd(), Vistrel::EVENT_READABLE)) {
    bind_port(trigger_in_, "trigger_in");
    bind_port(settings_out_, "background_appearance_settings_out");
    ombrix::OmbrixHelper::global_helper().add_object(object_, "SceneIntelligence");
    // Must follow the object's construction, so that stored values replace the configured
    // defaults, and precede the first publication, so that the restored values are what goes out.
    load_properties();
    // Gives process() a record to compare with from the first trigger on; if nothing has changed
    // by then, nothing is published or saved again.
    settings_out_->set(current_settings());
}

SmartApiBlock::~SmartApiBlock() = default;

// Builds the record from the background interface alone; the scene interface contributes nothing
// to it.
background_appearance_settings SmartApiBlock::current_settings() const {
    const BackgroundAppearance& b = *object_.background_appearance;
    background_appearance_settings settings{};
    settings.saturation_reduction = b.get_SaturationReduction();
    settings.sharpness_reduction = b.get_SharpnessReduction();
    settings.mask_impact = static_cast<float>(b.get_MaskImpact());
    settings.invert_mask = b.get_InvertMask();
    settings.enabled = b.get_Enable();
    return settings;
}

bool SmartApiBlock::process() {
    // Client calls run before the comparison, so a change arriving together with a trigger goes
    // out in the same pass. Without a trigger it waits in object_ for the next one.
    if (api_fdport_->is_triggered()) {
        object_.execute();
    }
    if (!trigger_in_->is_triggered()) {
        return true;
    }
    const background_appearance_settings now = current_settings();
    const background_appearance_settings& last = settings_out_->get();
    // Compares values, not writes: a property changed and set back between two triggers causes
    // neither a publication nor a save.
    if (now.mask_impact == last.mask_impact &&
        now.saturation_reduction == last.saturation_reduction &&
        now.sharpness_reduction == last.sharpness_reduction &&
        now.invert_mask == last.invert_mask && now.enabled == last.enabled) {
        return true;
    }
    settings_out_->set(now);
    save_properties();
    return true;
}

void SmartApiBlock::load_properties() {
    try {
        Vistrel::PIFStream in = pstore().ifstream(store_name);
        in >> object_;
    } catch (const std::ios_base::failure&) {
        // Nothing stored yet, or unreadable: the defaults hold.
    } catch (const std::exception& e) {
        Vistrel::ilog(3) << get_name() << " failed to load stored properties " << e.what();
    }
}

void SmartApiBlock::save_properties() {
    try {
        std::unique_ptr<Vistrel::POFStream> out = pstore().ofstream(store_name);
        *out << object_;
        // Closing flushes what is still buffered, so the state is tested only afterwards. The
        // throw lands in the handler below, which logs it like other failures.
        out->close();
        // The store keeps the old content of a failed write and says so only here.
        if (out->fail()) {
            throw std::runtime_error("the store entry could not be written");
        }
    } catch (const std::exception& e) {
        Vistrel::ilog(2) << "Can't save " << get_name() << " properties:" << e.what();
    }
}
