# Our own targets build with warnings as errors; third-party code is not touched.

# Targets built from the runner's sources keep the earlier set until the runner is brought to
# the stricter one; emptying this list switches them over.
set(VISTREL_WARNINGS_LEGACY_TARGETS vistrel-run vistrel_pipeline_bench demo_trace_bench pipeline_file_fuzzer builtin_blocks_test runner_test runner_signals_test optics_section_test frame_schedule_test)

# vistrel_warnings(TARGET [LEGACY])
# LEGACY, or a target named in the list above, leaves out the conversion and cast checks.
function(vistrel_warnings target)
    cmake_parse_arguments(ARG "LEGACY" "" "" ${ARGN})
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
        -Wno-missing-field-initializers -Werror
        # GCC 12 reports std::string concatenation inlined at -O3 as overlapping copies.
        $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
    if(ARG_LEGACY OR target IN_LIST VISTREL_WARNINGS_LEGACY_TARGETS)
        return()
    endif()
    target_compile_options(${target} PRIVATE
        -Wconversion -Wsign-conversion -Wdouble-promotion $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
        $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>)
endfunction()
