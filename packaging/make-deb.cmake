# cmake -DSETTINGS=<build>/packaging/deb-settings.cmake -P make-deb.cmake
# Stages the plug-in's install, moves its debug information to a file named by build-id
# (where gdb and debuginfod look: /usr/lib/debug/.build-id/xx/yyyy.debug), strips it, and
# builds both packages with dpkg-deb: root-owned files, times clamped to SOURCE_DATE_EPOCH,
# one compressor thread, so the bytes depend on the commit only.
include(${SETTINGS})
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
set(work ${BINARY_DIR}/packaging)
set(out ${BINARY_DIR}/packages)
set(main ${work}/${PACKAGE})
set(dbgsym ${work}/${PACKAGE}-dbgsym)
file(REMOVE_RECURSE ${main} ${dbgsym})
file(MAKE_DIRECTORY ${out})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
endfunction()

run(${CMAKE_COMMAND} -E env DESTDIR=${main} ${CMAKE_COMMAND} --install ${BINARY_DIR}
    --component plugin --prefix /usr)
set(plugin ${main}/usr/${PLUGIN_DIR}/libdata-external.so)

execute_process(COMMAND ${READELF} -n ${plugin} OUTPUT_VARIABLE notes)
if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${plugin} has no build-id")
endif()
set(build_id ${CMAKE_MATCH_1})
string(SUBSTRING ${build_id} 0 2 id_dir)
string(SUBSTRING ${build_id} 2 -1 id_file)
set(debug_file ${dbgsym}/usr/lib/debug/.build-id/${id_dir}/${id_file}.debug)
file(MAKE_DIRECTORY ${dbgsym}/usr/lib/debug/.build-id/${id_dir})
run(${OBJCOPY} --only-keep-debug --compress-debug-sections ${plugin} ${debug_file})
run(${STRIP} --remove-section=.comment --strip-unneeded ${plugin})
file(MAKE_DIRECTORY ${dbgsym}/usr/share/doc)
file(CREATE_LINK ${PACKAGE} ${dbgsym}/usr/share/doc/${PACKAGE}-dbgsym SYMBOLIC)

# Control files: md5sums and the size from the staged files, in a fixed order.
function(control root text)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
    list(SORT files)
    set(md5sums "")
    set(kib 0)
    foreach(f ${files})
        if(IS_SYMLINK ${root}/${f})
            math(EXPR kib "${kib} + 1")
            continue()
        endif()
        file(MD5 ${root}/${f} sum)
        string(APPEND md5sums "${sum}  ${f}\n")
        file(SIZE ${root}/${f} size)
        math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endforeach()
    file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
    foreach(d ${dirs})
        if(IS_DIRECTORY ${root}/${d} AND NOT IS_SYMLINK ${root}/${d})
            math(EXPR kib "${kib} + 1")
        endif()
    endforeach()
    file(MAKE_DIRECTORY ${root}/DEBIAN)
    file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")
    string(REPLACE "@SIZE@" ${kib} text "${text}")
    file(WRITE ${root}/DEBIAN/control "${text}")
    # Modes and times from nothing of the machine: 0755 folders, 0644 files, the commit's time.
    run(find ${root} -type d -exec chmod 0755 {} +)
    run(find ${root} -type f -exec chmod 0644 {} +)
    run(find ${root} -exec touch -h -d @${SOURCE_DATE_EPOCH} {} +)
endfunction()

control(${main} "Package: ${PACKAGE}
Version: ${VERSION}
Architecture: ${ARCH}
Maintainer: ${MAINTAINER}
Installed-Size: @SIZE@
Depends: ${DEPENDS}
Section: libs
Priority: optional
Description: ${SUMMARY}
 Its blocks bridge the camera's image pipeline to the datacache driver, the
 optics daemon, the optics and positioning services on D-Bus, and API objects
 served to clients. The camera's platform brings the host framework and the
 API-object framework it is loaded by.
")
control(${dbgsym} "Package: ${PACKAGE}-dbgsym
Source: ${PACKAGE}
Version: ${VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${ARCH}
Maintainer: ${MAINTAINER}
Installed-Size: @SIZE@
Depends: ${PACKAGE} (= ${VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${PACKAGE}
Build-Ids: ${build_id}
")

foreach(root ${main} ${dbgsym})
    get_filename_component(name ${root} NAME)
    set(deb ${out}/${name}_${VERSION}_${ARCH}.deb)
    run(dpkg-deb --root-owner-group --threads-max=1 -Zxz --build ${root} ${deb})
endforeach()
