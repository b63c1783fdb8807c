# vistrel_add_test(NAME SOURCES ... [LIBS ...])
# One GoogleTest binary, one CTest entry. The default bus addresses point nowhere so that
# no test can reach a real service; tests that need a bus start a private one. The default
# persistent store is in the build folder, not in the home folder.
function(vistrel_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    vistrel_warnings(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        target_compile_definitions(${name} PRIVATE VISTREL_TEST_EMULATED=1)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 300
        ENVIRONMENT "XDG_STATE_HOME=${PROJECT_BINARY_DIR}/test-state;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session;DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# vistrel_target_command(VAR TARGET): the command by which a test or build step starts one of
# our programs. In a cross build that is a small script running it through the same
# emulator as the tests, so nothing on the machine has to know the target's binaries.
function(vistrel_target_command var target)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
        return()
    endif()
    set(script ${PROJECT_BINARY_DIR}/emulated/${target})
    get_property(made GLOBAL PROPERTY VISTREL_EMULATED_COMMANDS)
    if(NOT target IN_LIST made)
        set_property(GLOBAL APPEND PROPERTY VISTREL_EMULATED_COMMANDS ${target})
        set(words)
        foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
            string(APPEND words "'${word}' ")
        endforeach()
        file(GENERATE OUTPUT ${script}
             CONTENT "#!/bin/sh\nexec ${words}'$<TARGET_FILE:${target}>' \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
    endif()
    set(${var} ${script} PARENT_SCOPE)
endfunction()
