# The datacache bridge blocks.
list(APPEND PLUGIN_SOURCES
    exposure_writer.cpp
    fov_reader.cpp
    mae_writer.cpp
    motion_stat_out.cpp
    pan_tilt_readers.cpp)

# GCC's straight-line vectorizer packs PanTiltMoveReader's float pairs into half-filled
# vector registers; across the optics read it spills one and divides the whole reloaded
# register, whose stale upper lanes can be denormals that cost a microcode assist (a third
# of the block's time on x86). Scalar code here is as fast without that hazard.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(pan_tilt_readers.cpp PROPERTIES
        COMPILE_OPTIONS -fno-tree-slp-vectorize)
endif()
