# kovrel_delay_import_directory(TARGET): fills the delay-import directory of
# the Windows executable TARGET after its link, which GNU ld (binutils 2.40)
# leaves empty, so that tools listing a program's delay-loaded DLLs (and the
# module's own check of the tool's file) see them; the program runs the same
# without it. It links the empty descriptor that ends the table
# (delay_import_end.cpp) and, after the link, has
# pe_delay_import_directory.py point the directory at the table. Call it
# before kovrel_split_debug_info: the step reads the symbols that the split
# strips. Installed with the package, for a client's own executable.
function(kovrel_delay_import_directory target)
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "no nm found for the toolchain: the delay-import directory of ${target} cannot be filled")
  endif()
  find_program(KOVREL_PYTHON3 python3 REQUIRED)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/delay_import_end.cpp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KOVREL_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pe_delay_import_directory.py ${CMAKE_NM} $<TARGET_FILE:${target}>
    COMMENT "Filling the delay-import directory of ${target}"
    VERBATIM)
endfunction()
