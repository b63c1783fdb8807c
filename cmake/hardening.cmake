# Hardening as distributions build: stack protector, fortified libc calls, full RELRO with
# immediate binding, no executable stack, no text relocations, and whatever the target
# architecture adds (VISTREL_ARCH_HARDENING, from its toolchain file). Sanitizer builds
# keep all but the fortified calls, which the sanitizers replace.
# On x86-64 that is -fcf-protection: landing pads and the CET note on each object. Both are
# inert where the CPU or the loader does not enforce them, and the linked file keeps the
# note only when every start file has it too (see hardening_test).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(VISTREL_ARCH_HARDENING -fcf-protection=full)
endif()
add_compile_options(-fstack-protector-strong ${VISTREL_ARCH_HARDENING})
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack LINKER:-z,text
                 ${VISTREL_ARCH_HARDENING})
# The fortified calls need the optimizer to know object sizes.
if(NOT VISTREL_SANITIZE AND NOT VISTREL_FUZZ)
    set(VISTREL_FORTIFY $<$<NOT:$<CONFIG:Debug>>:1>)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
else()
    set(VISTREL_FORTIFY 0)
endif()

# Whether the start files a shared library is linked with carry the branch-protection
# property (arm64 BTI, x86-64 IBT and SHSTK). The linker keeps the property only when every
# input has it, so this is what the plug-in can carry; Debian 12's glibc start files
# (crti.o, crtn.o) have none. hardening_test holds the plug-in to it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(VISTREL_BRANCH_PROPERTY "AArch64 feature: BTI")
else()
    set(VISTREL_BRANCH_PROPERTY "x86 feature: IBT, SHSTK")
endif()
separate_arguments(link_flags UNIX_COMMAND "${CMAKE_SHARED_LINKER_FLAGS}")
if(CMAKE_SYSROOT)
    list(APPEND link_flags --sysroot=${CMAKE_SYSROOT})
endif()
set(VISTREL_START_FILES_MARKED 1)
set(VISTREL_START_FILES_UNMARKED)
foreach(start crti.o crtbeginS.o crtendS.o crtn.o)
    execute_process(COMMAND ${CMAKE_C_COMPILER} ${link_flags} -print-file-name=${start}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_READELF} -n ${path} OUTPUT_VARIABLE notes ERROR_QUIET)
    string(FIND "${notes}" "${VISTREL_BRANCH_PROPERTY}" at)
    if(at EQUAL -1)
        set(VISTREL_START_FILES_MARKED 0)
        list(APPEND VISTREL_START_FILES_UNMARKED ${path})
    endif()
endforeach()
if(NOT VISTREL_START_FILES_MARKED)
    message(STATUS "Start files without \"${VISTREL_BRANCH_PROPERTY}\" (the plug-in cannot carry it): ${VISTREL_START_FILES_UNMARKED}")
endif()
