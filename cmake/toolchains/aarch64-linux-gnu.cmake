# Cross build for 64-bit ARM with Debian 12's cross compiler (crossbuild-essential-arm64).
# The target's libraries come from a sysroot of unpacked Debian arm64 packages, made by
# `scripts/setup.sh cross` (or a camera vendor's, given by -DVISTREL_SYSROOT); tests and
# every program they start run through qemu-user with that sysroot as its library prefix.
# Packages are looked for in the sysroot and in every folder of CMAKE_PREFIX_PATH (an SDK
# installed beside the sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VISTREL_SYSROOT)
    get_filename_component(VISTREL_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot/arm64
                           ABSOLUTE)
endif()
# try_compile projects see the same sysroot.
set(VISTREL_SYSROOT ${VISTREL_SYSROOT} CACHE PATH "Root of the arm64 libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VISTREL_SYSROOT)
if(NOT EXISTS ${VISTREL_SYSROOT}/usr/include)
    message(FATAL_ERROR "No arm64 sysroot at ${VISTREL_SYSROOT}: run `scripts/setup.sh cross`")
endif()
set(CMAKE_SYSROOT ${VISTREL_SYSROOT})

# The C and C++ runtime the plug-in is linked against is the sysroot's, not the one Debian's
# cross compiler carries in /usr/aarch64-linux-gnu: a vendor sysroot may have an older
# glibc or libstdc++, and the symbol versions the file asks for must be the target's.
file(GLOB cxx_headers LIST_DIRECTORIES true ${VISTREL_SYSROOT}/usr/include/c++/*)
file(GLOB cxx_libraries ${VISTREL_SYSROOT}/usr/lib/gcc/aarch64-linux-gnu/*/libstdc++.so)
list(LENGTH cxx_headers n_headers)
list(LENGTH cxx_libraries n_libraries)
if(NOT n_headers EQUAL 1 OR NOT n_libraries EQUAL 1)
    message(FATAL_ERROR "The sysroot ${VISTREL_SYSROOT} must hold one C++ library "
                        "(usr/include/c++/<version>, usr/lib/gcc/aarch64-linux-gnu/<version>/libstdc++.so)")
endif()
get_filename_component(cxx_version ${cxx_headers} NAME)
get_filename_component(cxx_library_dir ${cxx_libraries} DIRECTORY)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${cxx_headers} \
-isystem ${VISTREL_SYSROOT}/usr/include/aarch64-linux-gnu/c++/${cxx_version} \
-isystem ${cxx_headers}/backward")
# Headers of glibc before the compiler's own copy, and its start files and libraries first.
foreach(lang C CXX)
    string(APPEND CMAKE_${lang}_FLAGS_INIT " -isystem ${VISTREL_SYSROOT}/usr/include/aarch64-linux-gnu \
-isystem ${VISTREL_SYSROOT}/usr/include")
endforeach()
set(runtime_link_flags "-B${VISTREL_SYSROOT}/usr/lib/aarch64-linux-gnu/ -L${cxx_library_dir} \
-L${VISTREL_SYSROOT}/usr/lib/aarch64-linux-gnu -L${VISTREL_SYSROOT}/lib/aarch64-linux-gnu")
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT ${runtime_link_flags})
endforeach()

# An SDK given by CMAKE_PREFIX_PATH is a root of its own beside the sysroot.
foreach(prefix ${CMAKE_PREFIX_PATH})
    if(IS_ABSOLUTE ${prefix})
        list(APPEND CMAKE_FIND_ROOT_PATH ${prefix})
    endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the sysroot, not the build machine.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VISTREL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${VISTREL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VISTREL_SYSROOT}/usr/share/pkgconfig")

# Only what runs arm64 programs on this machine (the tests) needs the emulator.
find_program(VISTREL_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(VISTREL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VISTREL_QEMU} -L ${VISTREL_SYSROOT})
endif()

# Branch protection (pointer authentication and BTI) is the arm64 part of the hardening.
set(VISTREL_ARCH_HARDENING -mbranch-protection=standard)
