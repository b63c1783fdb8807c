# Cross build for 64-bit ARM with Debian 12's cross compiler (crossbuild-essential-arm64).
# The target's libraries come from a sysroot of unpacked Debian arm64 packages, made by
# `scripts/setup.sh cross`; tests and every program they start run through qemu-user with
# that sysroot as its library prefix.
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

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the sysroot, not the build machine.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VISTREL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${VISTREL_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VISTREL_SYSROOT}/usr/share/pkgconfig")

find_program(VISTREL_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VISTREL_QEMU} -L ${VISTREL_SYSROOT})

# Branch protection (pointer authentication and BTI) is the arm64 part of the hardening.
set(VISTREL_ARCH_HARDENING -mbranch-protection=standard)
