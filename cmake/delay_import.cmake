# Delay-import libraries for the Windows builds. A program loads every DLL
# in its import table at start, and Wine's are large: crypt32 alone (which
# brings the host's TLS libraries) adds about 8 MiB to a 32-bit process. The
# client needs crypt32 only for https transfers (libcurl's Schannel),
# winhttp only for the proxy lookup of a download, and user32 and gdi32 only
# for windows and message boxes, so the module links those four through
# delay-import libraries: each is loaded by the first call of one of its
# functions, through __delayLoadHelper2 of the mingw-w64 runtime.
#
# GNU ld has no /DELAYLOAD; a delay-import library is made by dlltool
# --output-delaylib from a .def file. The .def files are written here, at
# configure time, from the toolchain's own import libraries: every function
# one of them has a call stub for (data exports cannot be delay-loaded). On
# i686 the stdcall decoration (Name@N) stays in the symbols, for linking,
# and dlltool's --kill-at drops it from the name looked up in the DLL.
#
# Two shortcomings of binutils 2.40 with such a library are made up for:
# - ld drops the code of an import library member whose stub symbol nothing
#   calls by name; code compiled against the Windows headers calls through
#   __imp_Name only, and in a delay-import member that code is also the
#   lazy binding the __imp_ slot points at, which would then point at
#   address 0. The stub symbols are made local, so ld keeps the code.
# - ld leaves the delay-import directory of the PE header empty, so tools
#   that list a program's delay imports see none; kovrel_delay_import_directory
#   fills it after the link.

# kovrel_delay_import_library(DLL [FUNCTIONS name...] [TARGET target]): the
# imported static library TARGET (default kovrel_delay_<DLL>), the delay-
# import library of DLL.dll, generated into <build>/delay_import. Without
# FUNCTIONS the functions are those of the toolchain's import library
# lib<DLL>.a; with FUNCTIONS (undecorated cdecl names), just those, for a
# DLL the toolchain has no import library of.
function(kovrel_delay_import_library dll)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TARGET" "FUNCTIONS")
  if(NOT ARG_TARGET)
    set(ARG_TARGET kovrel_delay_${dll})
  endif()
  foreach(tool CMAKE_NM CMAKE_DLLTOOL CMAKE_OBJCOPY)
    if(NOT ${tool})
      message(FATAL_ERROR "no ${tool} found for the toolchain: the delay-import library of ${dll}.dll cannot be made")
    endif()
  endforeach()
  # i386 C symbols carry a leading underscore; x86_64 ones do not.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(prefix "_")
  else()
    set(prefix "")
  endif()

  set(dir ${CMAKE_BINARY_DIR}/delay_import)
  set(library ${dir}/libkovrel_delay_${dll}.a)
  if(ARG_FUNCTIONS)
    set(functions ${ARG_FUNCTIONS})
  else()
    find_library(KOVREL_${dll}_IMPORT_LIBRARY NAMES lib${dll}.a)
    if(NOT KOVREL_${dll}_IMPORT_LIBRARY)
      message(FATAL_ERROR "the toolchain has no import library lib${dll}.a")
    endif()
    # A changed toolchain library is read again at the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KOVREL_${dll}_IMPORT_LIBRARY})
    execute_process(COMMAND ${CMAKE_NM} --defined-only ${KOVREL_${dll}_IMPORT_LIBRARY}
      OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${CMAKE_NM} of ${KOVREL_${dll}_IMPORT_LIBRARY} failed: ${result}")
    endif()
    # The call stubs: "00000000 T _Name@N" (i686), "... T Name" (x86_64).
    string(REGEX MATCHALL "[0-9a-fA-F]+ T ${prefix}[^\n]+" stubs "${symbols}")
    set(functions)
    foreach(stub ${stubs})
      string(REGEX REPLACE "^[0-9a-fA-F]+ T ${prefix}" "" name "${stub}")
      list(APPEND functions ${name})
    endforeach()
    list(REMOVE_DUPLICATES functions)
    list(SORT functions)
    if(NOT functions)
      message(FATAL_ERROR "no functions found in ${KOVREL_${dll}_IMPORT_LIBRARY}")
    endif()
  endif()

  # Made again only when its .def file changes, so that a new configure
  # relinks nothing.
  list(JOIN functions "\n" exports)
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  set(old_def "")
  if(EXISTS ${dir}/${dll}.def)
    file(READ ${dir}/${dll}.def old_def)
  endif()
  if(NOT EXISTS ${library} OR NOT "${old_def}" STREQUAL "${def}")
    file(MAKE_DIRECTORY ${dir})
    file(REMOVE ${library})
    list(TRANSFORM functions PREPEND "${prefix}" OUTPUT_VARIABLE stub_symbols)
    list(JOIN stub_symbols "\n" stub_list)
    file(WRITE ${dir}/${dll}.stubs "${stub_list}\n")
    file(WRITE ${dir}/${dll}.def "${def}")
    # dlltool writes its temporary files into the current directory, and
    # names the library's symbols after the output file as given: a name
    # without a directory keeps the build's path out of them.
    get_filename_component(name ${library} NAME)
    execute_process(COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${dll}.def --output-delaylib ${name}
      WORKING_DIRECTORY ${dir} RESULT_VARIABLE result)
    if(result EQUAL 0)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --localize-symbols=${dll}.stubs ${name}
        WORKING_DIRECTORY ${dir} RESULT_VARIABLE result)
    endif()
    if(NOT result EQUAL 0)
      file(REMOVE ${library})
      message(FATAL_ERROR "the delay-import library of ${dll}.dll could not be made (dlltool, objcopy): ${result}")
    endif()
  endif()

  add_library(${ARG_TARGET} STATIC IMPORTED)
  # delayimp: where mingw-w64 names the library of __delayLoadHelper2 (the
  # toolchain's libdelayimp.a is empty: its libmingwex, which every program
  # links, has the helper), linked after every delay-import library.
  set_target_properties(${ARG_TARGET} PROPERTIES IMPORTED_LOCATION ${library} INTERFACE_LINK_LIBRARIES delayimp)
  set(KOVREL_DELAY_IMPORT_LIBRARIES ${KOVREL_DELAY_IMPORT_LIBRARIES} ${library} PARENT_SCOPE)
endfunction()

# The runtime's failure hook of the delay-load helper, by its link name:
# updater/platform/delay_load_win32.cpp defines it, and since nothing in a
# program names it, a link that wants that definition must ask for it (-u),
# or the runtime's empty default is taken.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KOVREL_DELAY_LOAD_HOOK_SYMBOL ___pfnDliFailureHook2)
else()
  set(KOVREL_DELAY_LOAD_HOOK_SYMBOL __pfnDliFailureHook2)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/delay_import_directory.cmake)
