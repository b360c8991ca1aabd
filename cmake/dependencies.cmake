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
find_path(LIBSODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(LIBSODIUM_LIBRARY NAMES sodium REQUIRED)
add_library(libsodium_dep INTERFACE)
target_include_directories(libsodium_dep INTERFACE ${LIBSODIUM_INCLUDE_DIR})
target_link_libraries(libsodium_dep INTERFACE ${LIBSODIUM_LIBRARY})
if(WIN32)
  # The static mingw libsodium exports nothing with dllimport.
  target_compile_definitions(libsodium_dep INTERFACE SODIUM_STATIC)
endif()

find_path(LIBRSYNC_INCLUDE_DIR librsync.h REQUIRED)
find_library(LIBRSYNC_LIBRARY NAMES rsync REQUIRED)
add_library(librsync_dep INTERFACE)
target_include_directories(librsync_dep INTERFACE ${LIBRSYNC_INCLUDE_DIR})
target_link_libraries(librsync_dep INTERFACE ${LIBRSYNC_LIBRARY})
if(WIN32)
  # The static mingw build's export header marks its functions dllimport
  # unless told it is static.
  target_compile_definitions(librsync_dep INTERFACE LIBRSYNC_STATIC_DEFINE)
endif()

find_path(LIBZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(LIBZSTD_LIBRARY NAMES zstd REQUIRED)
add_library(libzstd_dep INTERFACE)
target_include_directories(libzstd_dep INTERFACE ${LIBZSTD_INCLUDE_DIR})
target_link_libraries(libzstd_dep INTERFACE ${LIBZSTD_LIBRARY})

# libcurl (the downloader's HTTP and TLS): Debian's libcurl4-openssl-dev
# natively; for mingw, Debian's curl source built by scripts/setup.sh as a
# static library over Schannel (Windows' own TLS and certificate store), so
# no OpenSSL ships with the client.
find_path(LIBCURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_library(LIBCURL_LIBRARY NAMES curl REQUIRED)
add_library(libcurl_dep INTERFACE)
target_include_directories(libcurl_dep INTERFACE ${LIBCURL_INCLUDE_DIR})
target_link_libraries(libcurl_dep INTERFACE ${LIBCURL_LIBRARY})
if(WIN32)
  # ws2_32: sockets; secur32 and crypt32: Schannel and the certificate
  # store; bcrypt: random numbers and hashes; advapi32: crypto providers.
  target_compile_definitions(libcurl_dep INTERFACE CURL_STATICLIB)
  target_link_libraries(libcurl_dep INTERFACE ws2_32 secur32 crypt32 bcrypt advapi32)
endif()
