# kovrel_library_dependency(TARGET HEADER LIBRARY [WIN32_DEFINITIONS defs...]):
# a library found by one header and its name, as the interface target
# TARGET; the definitions apply to the Windows builds' static libraries.
function(kovrel_library_dependency target header library)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "" "WIN32_DEFINITIONS")
  string(TOUPPER "${target}" prefix)
  find_path(${prefix}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${prefix}_LIBRARY NAMES ${library} REQUIRED)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIR})
  target_link_libraries(${target} INTERFACE ${${prefix}_LIBRARY})
  if(WIN32 AND ARG_WIN32_DEFINITIONS)
    target_compile_definitions(${target} INTERFACE ${ARG_WIN32_DEFINITIONS})
  endif()
endfunction()

# zlib, libzip and libdeflate: Debian's packages natively; for mingw, zlib from
# Debian's mingw package and libzip (with bzip2) and libdeflate from
# scripts/setup.sh's cache.
if(WIN32)
  # The import library libz.dll.a would make the helper need zlib1.dll.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

kovrel_library_dependency(libzip_dep zip.h zip)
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
kovrel_library_dependency(libdeflate_dep libdeflate.h deflate)

# pack reads and compresses on every core.
find_package(Threads REQUIRED)

if(UPDATER_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# SHA-256: the platform's own, which uses the processor's SHA instructions:
# OpenSSL's libcrypto natively (Debian's libssl-dev), the Windows CNG
# (bcrypt, part of Windows) in the Windows builds.
add_library(sha256_dep INTERFACE)
if(WIN32)
  target_link_libraries(sha256_dep INTERFACE bcrypt)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(sha256_dep INTERFACE OpenSSL::Crypto)
endif()

# libsodium (Ed25519 signatures, BLAKE2b, scrypt, base64), librsync (binary
# deltas) and zstd (their compression): Debian's packages natively, static
# libraries from scripts/setup.sh's cache for mingw. Only the client side
# links them; the helper executable does not.
# The static mingw libsodium exports nothing with dllimport; the static
# mingw librsync's export header marks its functions dllimport unless told
# it is static.
kovrel_library_dependency(libsodium_dep sodium.h sodium WIN32_DEFINITIONS SODIUM_STATIC)
kovrel_library_dependency(librsync_dep librsync.h rsync WIN32_DEFINITIONS LIBRSYNC_STATIC_DEFINE)
kovrel_library_dependency(libzstd_dep zstd.h zstd)

# The system DLLs that only some operations need, loaded on their first
# call (cmake/delay_import.cmake): crypt32 (https), winhttp (the proxy
# lookup), user32 and gdi32 (windows and message boxes).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/delay_import.cmake)
  foreach(dll crypt32 winhttp user32 gdi32)
    kovrel_delay_import_library(${dll})
  endforeach()
endif()

# libcurl (the downloader's HTTP and TLS): Debian's libcurl4-openssl-dev
# natively; for mingw, Debian's curl source built by scripts/setup.sh as a
# static library over Schannel (Windows' own TLS and certificate store), so
# no OpenSSL ships with the client, with zlib to read compressed documents
# and libnghttp2 for HTTP/2.
kovrel_library_dependency(libcurl_dep curl/curl.h curl WIN32_DEFINITIONS CURL_STATICLIB)
if(WIN32)
  find_library(NGHTTP2_STATIC_LIBRARY NAMES nghttp2 REQUIRED)
  # nghttp2: HTTP/2; ws2_32: sockets; secur32 and crypt32: Schannel and the
  # certificate store (crypt32 delay-loaded, after libcurl on the link line
  # so that its calls bind to the delay-import library: only https needs
  # it); bcrypt: random numbers and hashes; advapi32: crypto providers; zlib:
  # content decoding, as a path: CMake links the ZLIB::ZLIB target once,
  # wherever it first comes, which may be before libcurl.
  target_link_libraries(libcurl_dep INTERFACE ${NGHTTP2_STATIC_LIBRARY} ws2_32 secur32 kovrel_delay_crypt32 bcrypt
                                              advapi32 ${ZLIB_LIBRARIES})
endif()
