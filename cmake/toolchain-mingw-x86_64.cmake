# Cross-compiles the same sources for 64-bit Windows with mingw-w64,
# posix-threads variant. The product is the 32-bit build; this one exists so
# that the Windows tests can run under 64-bit Wine on kernels that refuse
# 32-bit programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{KOVREL_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KOVREL_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The project's own mingw builds of libzip, bzip2 and GoogleTest (scripts/setup.sh).
if(NOT DEFINED ENV{KOVREL_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{HOME}/.cache/kovrel-deps/mingw-x86_64")
endif()

# CTest runs the cross-built test programs under 64-bit Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;win64")
