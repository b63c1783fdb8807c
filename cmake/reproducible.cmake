# Two builds of one commit give the same bytes wherever they are made: no path of the
# source or build folder reaches a file (debug information, __FILE__, assertions), and the
# package's times are those of the commit (SOURCE_DATE_EPOCH, see package.cmake).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
