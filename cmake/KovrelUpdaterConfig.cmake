# find_package(KovrelUpdater): the updater module as KovrelUpdater::updater.
# zlib, libzip and libdeflate are looked up on the client's machine, as the
# module's own build looks them up, since a static library carries none of them.
include(CMakeFindDependencyMacro)
if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_dependency(ZLIB)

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

include("${CMAKE_CURRENT_LIST_DIR}/KovrelUpdaterTargets.cmake")
