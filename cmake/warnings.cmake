# Our own targets build with warnings as errors; third-party code is not touched.
function(vistrel_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
        -Wno-missing-field-initializers -Werror
        -Wconversion -Wsign-conversion -Wdouble-promotion
        $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
        $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>
        # GCC 12 reports std::string concatenation inlined at -O3 as overlapping copies.
        $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
