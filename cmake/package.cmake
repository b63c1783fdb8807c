# The plug-in installs where the host framework looks for plug-ins, with its licence, and
# CPack makes it a Debian package: data-external_<version>_<arch>.deb.
install(TARGETS data-external LIBRARY DESTINATION ${VISTREL_PLUGIN_INSTALL_DIR}
        COMPONENT plugin NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/data-external COMPONENT plugin)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(deb_arch amd64)
else()
    set(deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME data-external)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Its blocks bridge the camera's image pipeline to the datacache driver, the optics\n daemon, the optics and positioning services on D-Bus, and API objects served to clients.")
set(CPACK_PACKAGE_CONTACT "data-external maintainers <data-external@localhost>")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${deb_arch}.deb")
# Written out rather than read off the machine: dpkg-shlibdeps knows only the machine's own
# architecture. The host framework and the API-object framework come with the camera.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsystemd0 (>= 252), libboost-thread1.74.0")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the plug-in goes in the package, not the SDK.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
