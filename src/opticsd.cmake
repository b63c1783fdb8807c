# opticsd sockets: the text protocol on the dioptre, f-number and light-measure sockets.
list(APPEND PLUGIN_SOURCES opticsd_matcher.cpp opticsd_socket.cpp)
