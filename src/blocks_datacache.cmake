# The datacache bridge blocks.
list(APPEND PLUGIN_SOURCES
    exposure_writer.cpp
    fov_reader.cpp
    mae_writer.cpp
    motion_stat_out.cpp
    pan_tilt_readers.cpp)
