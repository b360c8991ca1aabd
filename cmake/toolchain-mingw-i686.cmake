# Cross-compiles for 32-bit Windows with mingw-w64, posix-threads variant.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(DEFINED ENV{KOVREL_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KOVREL_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The project's own mingw builds of libzip, bzip2 and GoogleTest (scripts/setup.sh).
if(NOT DEFINED ENV{KOVREL_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{HOME}/.cache/kovrel-deps/mingw-i686")
endif()

# CTest runs the cross-built test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;win32")
