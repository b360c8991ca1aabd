# The mingw-w64 cross settings both toolchain files share (posix-threads
# variant). The including file sets KOVREL_MINGW_ARCH (i686 or x86_64) and
# KOVREL_WINE_FLAVOUR (win32 or win64) first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KOVREL_MINGW_ARCH})

set(CMAKE_C_COMPILER ${KOVREL_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOVREL_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${KOVREL_MINGW_ARCH}-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOVREL_MINGW_ARCH}-w64-mingw32)
if(DEFINED ENV{KOVREL_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{KOVREL_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The project's own mingw builds of libzip, bzip2, GoogleTest and libdeflate (scripts/setup.sh).
# KOVREL_DEPS_CACHE moves the cache as it moves setup.sh's.
if(NOT DEFINED ENV{KOVREL_MINGW_PREFIX})
  if(DEFINED ENV{KOVREL_DEPS_CACHE})
    list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{KOVREL_DEPS_CACHE}/mingw-${KOVREL_MINGW_ARCH}")
  else()
    list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{HOME}/.cache/kovrel-deps/mingw-${KOVREL_MINGW_ARCH}")
  endif()
endif()

# CTest runs the cross-built test programs under the Wine of the same flavour.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${KOVREL_WINE_FLAVOUR}")
