# kovrel_split_debug_info(TARGET): the executable ships without its debug
# information, which is kept beside it as <file>.debug (the 32-bit
# RelWithDebInfo helper is 12.5 MB with it and 1.4 MB without; the tool 55 MB
# and 4 MB, and Wine reads a program's whole image into memory, debug
# sections included). The shipped file names that file and its CRC in a
# .gnu_debuglink section, so gdb and addr2line resolve a crash address of
# the shipped file with the kept one, and only a debug file of this very
# build is taken. The target's own file stays the product path, so the tests
# run what players get.
function(kovrel_split_debug_info target)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy found for the toolchain: ${target} cannot be split from its debug information")
  endif()
  set(debug_file "$<TARGET_FILE:${target}>.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} $<TARGET_FILE:${target}>
    COMMENT "Splitting ${target} from its debug information"
    VERBATIM)
endfunction()
