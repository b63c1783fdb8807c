# Datacache access: the device handle, the typed reader and writer.
list(APPEND PLUGIN_SOURCES datacache/datacache.cpp)
