# vistrel_add_test(NAME SOURCES ... [LIBS ...])
# One GoogleTest binary, one CTest entry. The default bus addresses point nowhere so that
# no test can reach a real service; tests that need a bus start a private one. The default
# persistent store is in the build folder, not in the home folder.
function(vistrel_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    vistrel_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 300
        ENVIRONMENT "XDG_STATE_HOME=${PROJECT_BINARY_DIR}/test-state;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()
