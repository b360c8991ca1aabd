# Cross-compiles the product for 32-bit Windows with mingw-w64.
set(KOVREL_MINGW_ARCH i686)
set(KOVREL_WINE_FLAVOUR win32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
