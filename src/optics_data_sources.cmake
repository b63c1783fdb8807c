# The optics data sources: the interface, the file source and the D-Bus source.
list(APPEND PLUGIN_SOURCES file_optics_data_source.cpp)
list(APPEND PLUGIN_SOURCES opticsd_dbus_data_source.cpp)
