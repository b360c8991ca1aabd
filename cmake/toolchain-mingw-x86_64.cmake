# Cross-compiles the same sources for 64-bit Windows with mingw-w64. The
# product is the 32-bit build; this one exists so that the Windows tests can
# run under 64-bit Wine on kernels that refuse 32-bit programs.
set(KOVREL_MINGW_ARCH x86_64)
set(KOVREL_WINE_FLAVOUR win64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
