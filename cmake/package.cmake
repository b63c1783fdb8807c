# The plug-in installs where the host framework looks for plug-ins, with its licence and
# change log; `cmake --build <build> --target deb` makes its Debian packages in packages/:
#   data-external_<version>_<arch>.deb          the stripped plug-in
#   data-external-dbgsym_<version>_<arch>.deb   its debug symbols, by build-id
# Two builds of one commit in two folders give the same bytes (see reproducible.cmake).
set(VISTREL_MAINTAINER "data-external authors <data-external@example.com>"
    CACHE STRING "The Maintainer of the plug-in's packages (name <address>)")

install(TARGETS data-external LIBRARY DESTINATION ${VISTREL_PLUGIN_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT plugin NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/data-external COMPONENT plugin)

# The packages' times are the commit's: SOURCE_DATE_EPOCH when given (a copy of the tree
# without its history is given one by scripts/sdk.sh), else the last commit's time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(VISTREL_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE VISTREL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0)
        message(FATAL_ERROR "No commit to date the packages by: set SOURCE_DATE_EPOCH "
                            "(seconds since 1970) for a tree without its history")
    endif()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(deb_arch arm64)
else()
    set(deb_arch amd64)
endif()

# The change log, compressed without a name or time in it.
set(ENV{SOURCE_DATE_EPOCH} ${VISTREL_SOURCE_DATE_EPOCH})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
# A native package (no Debian revision): its change log is changelog.gz.
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9nfk ${changelog}
    DEPENDS ${changelog} VERBATIM)
add_custom_target(data-external-changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/data-external
        COMPONENT plugin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME data-external
        COMPONENT plugin)

# Written out rather than read off the machine: dpkg-shlibdeps knows only the machine's own
# architecture. The host framework and the API-object framework come with the camera.
set(deb_depends
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsystemd0 (>= 252), libboost-thread1.74.0")
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb-settings.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/deb-settings.cmake @ONLY)
add_custom_target(deb
    COMMAND ${CMAKE_COMMAND} -DSETTINGS=${PROJECT_BINARY_DIR}/packaging/deb-settings.cmake
            -P ${PROJECT_SOURCE_DIR}/packaging/make-deb.cmake
    DEPENDS data-external data-external-changelog
    COMMENT "Debian packages of the plug-in in ${PROJECT_BINARY_DIR}/packages" VERBATIM)
