# find_package(KovrelUpdater): the updater module as KovrelUpdater::updater.
# zlib, libzip, libdeflate, libsodium, librsync, zstd, libcurl and (natively)
# OpenSSL's libcrypto are looked up on the client's machine, as the module's
# own build looks them up, since a static library carries none of them.
include(CMakeFindDependencyMacro)
if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_dependency(ZLIB)
find_dependency(Threads)

if(NOT TARGET KovrelUpdater::libzip)
  find_path(KOVREL_LIBZIP_INCLUDE_DIR zip.h)
  find_library(KOVREL_LIBZIP_LIBRARY NAMES zip)
  if(NOT KOVREL_LIBZIP_INCLUDE_DIR OR NOT KOVREL_LIBZIP_LIBRARY)
    set(KovrelUpdater_FOUND FALSE)
    set(KovrelUpdater_NOT_FOUND_MESSAGE "libzip (zip.h and the zip library) was not found")
    return()
  endif()
  set(_kovrel_libzip_links ${KOVREL_LIBZIP_LIBRARY})
  if(WIN32)
    # The static mingw libzip needs bzip2, zlib and bcrypt (its Windows crypto) after it.
    find_library(KOVREL_BZIP2_LIBRARY NAMES bz2)
    if(KOVREL_BZIP2_LIBRARY)
      list(APPEND _kovrel_libzip_links ${KOVREL_BZIP2_LIBRARY})
    endif()
    list(APPEND _kovrel_libzip_links ZLIB::ZLIB bcrypt)
  else()
    list(APPEND _kovrel_libzip_links ZLIB::ZLIB)
  endif()
  add_library(KovrelUpdater::libzip INTERFACE IMPORTED)
  set_target_properties(KovrelUpdater::libzip PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KOVREL_LIBZIP_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_kovrel_libzip_links}")
  unset(_kovrel_libzip_links)
endif()

if(NOT TARGET KovrelUpdater::libdeflate)
  find_path(KOVREL_LIBDEFLATE_INCLUDE_DIR libdeflate.h)
  find_library(KOVREL_LIBDEFLATE_LIBRARY NAMES deflate)
  if(NOT KOVREL_LIBDEFLATE_INCLUDE_DIR OR NOT KOVREL_LIBDEFLATE_LIBRARY)
    set(KovrelUpdater_FOUND FALSE)
    set(KovrelUpdater_NOT_FOUND_MESSAGE "libdeflate (libdeflate.h and the deflate library) was not found")
    return()
  endif()
  add_library(KovrelUpdater::libdeflate INTERFACE IMPORTED)
  set_target_properties(KovrelUpdater::libdeflate PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KOVREL_LIBDEFLATE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${KOVREL_LIBDEFLATE_LIBRARY}")
endif()

# _kovrel_plain_dependency(TARGET HEADER LIBRARY [DEFINITION]): a library
# found by its header and its name, as an imported interface target.
macro(_kovrel_plain_dependency target header library)
  if(NOT TARGET KovrelUpdater::${target})
    find_path(KOVREL_${target}_INCLUDE_DIR ${header})
    find_library(KOVREL_${target}_LIBRARY NAMES ${library})
    if(NOT KOVREL_${target}_INCLUDE_DIR OR NOT KOVREL_${target}_LIBRARY)
      set(KovrelUpdater_FOUND FALSE)
      set(KovrelUpdater_NOT_FOUND_MESSAGE "${target} (${header} and the ${library} library) was not found")
      return()
    endif()
    add_library(KovrelUpdater::${target} INTERFACE IMPORTED)
    set_target_properties(KovrelUpdater::${target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${KOVREL_${target}_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${KOVREL_${target}_LIBRARY}")
    if(WIN32 AND NOT "${ARGN}" STREQUAL "")
      set_target_properties(KovrelUpdater::${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
    endif()
  endif()
endmacro()
# The static mingw builds of libsodium and librsync need to be told they are static.
_kovrel_plain_dependency(libsodium sodium.h sodium SODIUM_STATIC)
_kovrel_plain_dependency(librsync librsync.h rsync LIBRSYNC_STATIC_DEFINE)
_kovrel_plain_dependency(libzstd zstd.h zstd)
_kovrel_plain_dependency(libcurl curl/curl.h curl CURL_STATICLIB)
if(WIN32)
  # The system DLLs the module loads on their first call (crypt32 for https,
  # winhttp for the proxy lookup, user32 and gdi32 for windows and message
  # boxes): the delay-import libraries installed beside the module's
  # library, made from the toolchain's import libraries when it was built.
  # delayimp after them: where mingw-w64 names the delay-load helper's library.
  get_filename_component(_kovrel_libdir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
  foreach(_kovrel_dll crypt32 winhttp user32 gdi32)
    if(NOT TARGET KovrelUpdater::delay_${_kovrel_dll})
      add_library(KovrelUpdater::delay_${_kovrel_dll} STATIC IMPORTED)
      set_target_properties(KovrelUpdater::delay_${_kovrel_dll} PROPERTIES
        IMPORTED_LOCATION "${_kovrel_libdir}/libkovrel_delay_${_kovrel_dll}.a"
        INTERFACE_LINK_LIBRARIES delayimp)
    endif()
  endforeach()
  unset(_kovrel_dll)
  unset(_kovrel_libdir)
  # kovrel_delay_import_directory(<target>), for a client's executable.
  include("${CMAKE_CURRENT_LIST_DIR}/delay_import_directory.cmake")

  # The static mingw libcurl's HTTP/2, Schannel TLS, sockets and content decoding.
  find_library(KOVREL_nghttp2_LIBRARY NAMES nghttp2)
  if(NOT KOVREL_nghttp2_LIBRARY)
    set(KovrelUpdater_FOUND FALSE)
    set(KovrelUpdater_NOT_FOUND_MESSAGE "the nghttp2 library (HTTP/2 for libcurl) was not found")
    return()
  endif()
  set_property(TARGET KovrelUpdater::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ${KOVREL_nghttp2_LIBRARY} ws2_32 secur32 KovrelUpdater::delay_crypt32 bcrypt advapi32 ${ZLIB_LIBRARIES})
endif()

# SHA-256: OpenSSL's libcrypto natively, the Windows CNG on Windows.
if(NOT TARGET KovrelUpdater::sha256)
  add_library(KovrelUpdater::sha256 INTERFACE IMPORTED)
  if(WIN32)
    set_target_properties(KovrelUpdater::sha256 PROPERTIES INTERFACE_LINK_LIBRARIES bcrypt)
  else()
    find_dependency(OpenSSL COMPONENTS Crypto)
    set_target_properties(KovrelUpdater::sha256 PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/KovrelUpdaterTargets.cmake")
