# The API-object blocks and the interfaces they implement.
list(APPEND PLUGIN_SOURCES dbus_apis/exposure_info_api.cpp dbus_apis/smart_api_block.cpp)
list(APPEND PLUGIN_LIBS ombrix-interfaces)
