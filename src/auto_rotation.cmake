# The D-Bus property monitor.
list(APPEND PLUGIN_SOURCES auto_rotation_monitor.cpp)
