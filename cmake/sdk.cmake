# The platform forms install as an SDK: headers, libraries and CMake package files, so that
# a plug-in builds against them as it would against the camera's platform:
#   find_package(Vistrel)   Vistrel::vistrel-shared, VISTREL_PLUGIN_INSTALL_DIR
#   find_package(Ombrix)    Ombrix::api-core
#   <datacache_driver/datacache_driver.h>, the driver's interface
# `cmake --install <build> --component sdk --prefix <dir>` puts them under <dir>.
include(CMakePackageConfigHelpers)

# Installed, a target's headers are under the prefix and nothing points into this tree.
function(vistrel_installable target)
    get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(kept)
    foreach(dir ${dirs})
        list(APPEND kept $<BUILD_INTERFACE:${dir}>)
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${kept}
                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
    if(options)
        set(kept)
        foreach(option ${options})
            list(APPEND kept $<BUILD_INTERFACE:${option}>)
        endforeach()
        set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS ${kept})
    endif()
endfunction()

set(sdk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake)
foreach(package Vistrel Ombrix)
    if(package STREQUAL Vistrel)
        set(target vistrel-shared)
        set(headers ${PROJECT_SOURCE_DIR}/platform/vistrel/include/)
    else()
        set(target api-core)
        set(headers ${PROJECT_SOURCE_DIR}/platform/ombrix/include/)
    endif()
    vistrel_installable(${target})
    install(TARGETS ${target} EXPORT ${package}Targets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
    install(DIRECTORY ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
    install(EXPORT ${package}Targets NAMESPACE ${package}::
            DESTINATION ${sdk_cmake_dir}/${package} COMPONENT sdk)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/${package}Config.cmake.in
        ${PROJECT_BINARY_DIR}/sdk/${package}Config.cmake
        INSTALL_DESTINATION ${sdk_cmake_dir}/${package})
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/sdk/${package}ConfigVersion.cmake
        VERSION ${VISTREL_PLATFORM_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/sdk/${package}Config.cmake
                  ${PROJECT_BINARY_DIR}/sdk/${package}ConfigVersion.cmake
            DESTINATION ${sdk_cmake_dir}/${package} COMPONENT sdk)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/datacache/include/datacache_driver
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
