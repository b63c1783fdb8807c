# Two builds of one commit give the same bytes wherever they are made: no path of the
# source or build folder reaches a file (debug information and its compilation folder,
# __FILE__, assertions), and the packages' times are the commit's (see package.cmake).
# Source files are named from the top of the tree ("src/..."), as error texts name them.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
