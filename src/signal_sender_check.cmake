#The sender check every followed D - Bus signal goes through.
list(APPEND PLUGIN_SOURCES signal_sender_check.cpp)
