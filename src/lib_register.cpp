// The plug-in's one exported entry: registers its block types, in this order.

#include "vistrel/registry.h"

extern "C" __attribute__((visibility("default"))) int lib_register_cpp(
    Vistrel::IRegistry* registry) {
    // 1 "OpticsdConnection", 2 "OpticsConnectionFrameInject": not built yet.
    // 3 "ExposureWriter"
    // 4 "MotionStatOut"
    // 5 "PanTiltMoveReader"
    // 6 "PanTiltPositionReader"
    // 7 "FovReader"
    // 8 "MAEWriter"
    // 9 "AutoRotationMonitor"
    // 10 "SceneIntelligenceAPI", 11 "ExposureAPI": not built yet.
    (void)registry;
    return 0;
}
