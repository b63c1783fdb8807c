# Two builds of one commit give the same bytes wherever they are made: no path of the
# source or build folder reaches a file (debug information and its compilation folder,
# __FILE__, assertions), and the packages' times are the commit's (see package.cmake). The
# build folder's map comes last, so that it wins for a build folder inside the source.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
