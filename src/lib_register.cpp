// The plug-in's one exported entry: registers its block types, in this order.

#include "auto_rotation_monitor.h"
#include "dbus_apis/exposure_info_api.h"
#include "dbus_apis/smart_api_block.h"
#include "exposure_writer.h"
#include "fov_reader.h"
#include "mae_writer.h"
#include "motion_stat_out.h"
#include "optics_connection.h"
#include "pan_tilt_readers.h"
#include "vistrel/registry.h"
#include "vistrel/version.h"

// Makes the plug-in's blocks known to the host, which passes in a registry; one call per class
// ties it to the string it is registered under. String and class name can differ: SmartApiBlock
// goes in as "SceneIntelligenceAPI" and ExposureInfoAPI as "ExposureAPI", so renaming a class
// leaves the registered name as it was.
VISTREL_PLUGIN_VERSION(DATA_EXTERNAL_VERSION);

// C linkage keeps the symbol name unmangled and default visibility keeps it exported under
// hidden-visibility builds. The registry is used unchecked, so it must not be null.
extern "C" __attribute__((visibility("default"))) int lib_register_cpp(
    Vistrel::IRegistry* registry) {
    // 1 "OpticsdConnection"
    registry->register_block<OpticsConnectionOpticsd>("OpticsdConnection");
    // 2 "OpticsConnectionFrameInject"
    registry->register_block<OpticsConnectionFrameInject>("OpticsConnectionFrameInject");
    // 3 "ExposureWriter"
    registry->register_block<ExposureWriter>("ExposureWriter");
    // 4 "MotionStatOut"
    registry->register_block<MotionStatOut>("MotionStatOut");
    // 5 "PanTiltMoveReader"
    registry->register_block<PanTiltMoveReader>("PanTiltMoveReader");
    // 6 "PanTiltPositionReader"
    registry->register_block<PanTiltPositionReader>("PanTiltPositionReader");
    // 7 "FovReader"
    registry->register_block<FovReader>("FovReader");
    // 8 "MAEWriter"
    registry->register_block<MAEWriter>("MAEWriter");
    // 9 "AutoRotationMonitor"
    registry->register_block<AutoRotationMonitor>("AutoRotationMonitor");
    // 10 "SceneIntelligenceAPI"
    registry->register_block<SmartApiBlock>("SceneIntelligenceAPI");
    // 11 "ExposureAPI"
    registry->register_block<ExposureInfoAPI>("ExposureAPI");
    return 0;
}
