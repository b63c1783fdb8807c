# Hardening as distributions build: stack protector, fortified libc calls, full RELRO with
# immediate binding, no executable stack, no text relocations, and whatever the target
# architecture adds (VISTREL_ARCH_HARDENING, from its toolchain file). Sanitizer builds
# keep all but the fortified calls, which the sanitizers replace.
add_compile_options(-fstack-protector-strong ${VISTREL_ARCH_HARDENING})
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack LINKER:-z,text
                 ${VISTREL_ARCH_HARDENING})
# The fortified calls need the optimizer to know object sizes.
if(NOT VISTREL_SANITIZE AND NOT VISTREL_FUZZ)
    set(VISTREL_FORTIFY $<$<NOT:$<CONFIG:Debug>>:1>)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
else()
    set(VISTREL_FORTIFY 0)
endif()
