# The optics connection: inbound, outbound and the two superblocks.
list(APPEND PLUGIN_SOURCES optics_inbound.cpp opticsd_outbound.cpp optics_connection.cpp)
