# zlib, libzip and libdeflate: Debian's packages natively; for mingw, zlib from
# Debian's mingw package and libzip (with bzip2) and libdeflate from
# scripts/setup.sh's cache.
if(WIN32)
  # The import library libz.dll.a would make the helper need zlib1.dll.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

find_path(LIBZIP_INCLUDE_DIR zip.h REQUIRED)
find_library(LIBZIP_LIBRARY NAMES zip REQUIRED)
add_library(libzip_dep INTERFACE)
target_include_directories(libzip_dep INTERFACE ${LIBZIP_INCLUDE_DIR})
target_link_libraries(libzip_dep INTERFACE ${LIBZIP_LIBRARY})
if(WIN32)
  find_library(BZIP2_STATIC_LIBRARY NAMES bz2 REQUIRED)
  # bcrypt: libzip's Windows crypto backend (BCryptGenRandom, AES for
  # encrypted entries).
  target_link_libraries(libzip_dep INTERFACE ${BZIP2_STATIC_LIBRARY} ZLIB::ZLIB bcrypt)
else()
  target_link_libraries(libzip_dep INTERFACE ZLIB::ZLIB)
endif()

# The module's CRC-32 (updater/common/crc32.cpp). The mingw cache holds only
# the static library, so the helper needs no libdeflate DLL.
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY NAMES deflate REQUIRED)
add_library(libdeflate_dep INTERFACE)
target_include_directories(libdeflate_dep INTERFACE ${LIBDEFLATE_INCLUDE_DIR})
target_link_libraries(libdeflate_dep INTERFACE ${LIBDEFLATE_LIBRARY})

if(UPDATER_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
