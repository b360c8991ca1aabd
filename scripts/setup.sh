#!/usr/bin/env bash
# Installs everything both builds need on a Debian 12 machine and builds the
# Windows-side dependencies (bzip2, libzip, GoogleTest, libdeflate, libsodium,
# librsync, zstd, libnghttp2 and libcurl for mingw-w64 i686) from Debian's own source packages into
# a cache outside the work tree, and the same for mingw-w64 x86_64: the
# 64-bit kovrel_update.dll ships on every machine, and on a kernel that runs
# no 32-bit programs the 64-bit build also carries the Windows tests
# (scripts/windows-flavour.sh decides). Each cache is built once, so only a
# fresh machine pays for the second one.
# Idempotent: a second run with everything present only checks and returns.
set -euo pipefail

CACHE_DIR="${KOVREL_DEPS_CACHE:-$HOME/.cache/kovrel-deps}"
# Parallel jobs of the dependency builds (scripts/test-all.sh passes its own).
JOBS="${JOBS:-$(nproc)}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

native_packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libzip-dev libdeflate-dev googletest
  libsodium-dev libssl-dev librsync-dev libzstd-dev libcurl4-openssl-dev
  clang libclang-rt-14-dev
  zip unzip python3 dpkg-dev
  minisign nginx-light varnish squid trafficserver openssl curl zstd time
  autoconf automake libtool
  # consumers of the C interface built by other compilers: clang for the
  # MSVC ABI with Wine's headers, lld-link, llvm-dlltool and llvm-readobj,
  # and Mono for the C# binding
  lld llvm libwine-dev wine64-tools mono-mcs mono-runtime
)
windows_packages=(
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine wine32 wine64 xvfb xauth
)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" = 0 ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture (32-bit Wine)"
  $SUDO dpkg --add-architecture i386
fi

# wine32 and the 32-bit Wine headers' import libraries live in the i386 architecture.
need=$(missing_packages "${native_packages[@]}" "${windows_packages[@]/wine32/wine32:i386}" libwine-dev:i386)
if [ -n "$need" ]; then
  echo "setup: installing $(echo $need | tr '\n' ' ')"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need >/dev/null
  # The caches' packages start a system-wide service on a public port
  # (Squid 3128, Traffic Server 8080); the tests start their own on
  # 127.0.0.1, so a service this install started is stopped and kept from
  # starting at boot.
  for service in squid trafficserver; do
    if echo "$need" | grep -qx "$service"; then
      $SUDO service "$service" stop >/dev/null 2>&1 || true
      if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
        $SUDO systemctl disable -q "$service" >/dev/null 2>&1 || true
      else
        $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
      fi
    fi
  done
fi

# shellcheck source=scripts/windows-flavour.sh
source "$ROOT/scripts/windows-flavour.sh"

deb_src_ready=0
ensure_deb_src() {  # deb-src entries, so that apt-get source works
  [ "$deb_src_ready" = 1 ] && return 0
  # deb-src entries are derived from the machine's own apt sources, so no host
  # is ever named here.
  SRC_LIST=/etc/apt/sources.list.d/kovrel-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    echo "setup: adding deb-src entries derived from the machine's apt sources"
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
      echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >/tmp/kovrel-deb-src.list || true
      [ -s /tmp/kovrel-deb-src.list ] && $SUDO cp /tmp/kovrel-deb-src.list /etc/apt/sources.list.d/kovrel-deb-src.list
    fi
    [ -s "$tmp" ] && $SUDO cp "$tmp" "$SRC_LIST"
    rm -f "$tmp"
    apt_updated=0
  fi
  apt_update_once
  rm -rf "$WORK"
  mkdir -p "$WORK"
  deb_src_ready=1
}

# fetch_source PACKAGE: Debian's source package unpacked in $WORK, once.
# A mirror may lack the newest version's files (a security update not
# mirrored) or only the Debian packaging tarball of one: every version the
# sources list is tried, newest first, and failing all, an upstream tarball
# that did arrive is unpacked alone (the packaging's patches are skipped
# anyway).
fetch_source() {
  local package="$1" version dsc orig
  ensure_deb_src
  if [ -f "$WORK/.fetched-$package" ]; then return 0; fi
  echo "setup: fetching Debian source package $package"
  for version in $(apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$WORK" && apt-get source --download-only -qq "$package=$version" >/dev/null 2>&1); then
      dsc="$WORK/${package}_${version#*:}.dsc"
      (cd "$WORK" && dpkg-source -x --skip-patches "$(basename "$dsc")" >/dev/null)
      touch "$WORK/.fetched-$package"
      return 0
    fi
    echo "setup: $package $version could not be fetched; trying an older version"
  done
  orig=$(compgen -G "$WORK/${package}_*.orig.tar.*" | grep -v '\.asc$' | head -n1) || true
  if [ -z "$orig" ]; then
    echo "setup: cannot fetch Debian source package $package" >&2
    return 1
  fi
  echo "setup: unpacking the upstream tarball of $package alone"
  tar -xf "$orig" -C "$WORK"
  touch "$WORK/.fetched-$package"
}

# build_mingw_deps ARCH TOOLCHAIN: bzip2, libzip and GoogleTest for one mingw
# target into $CACHE_DIR/mingw-ARCH, once.
build_mingw_deps() {
  local arch="$1" toolchain="$2"
  local prefix="$CACHE_DIR/mingw-$arch"
  local stamp="$prefix/.complete-v1"
  local triplet="$arch-w64-mingw32"
  if [ -f "$stamp" ]; then
    echo "setup: mingw $arch dependencies present in $prefix"
    return 0
  fi
  fetch_source bzip2
  fetch_source libzip
  local build="$WORK/$arch"
  mkdir -p "$build" "$prefix/lib" "$prefix/include"

  echo "setup: building bzip2 for mingw $arch"
  local bz f
  bz=$(find "$WORK" -maxdepth 1 -type d -name 'bzip2-*' | head -n1)
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$triplet-gcc-posix" -O2 -D_FILE_OFFSET_BITS=64 -c "$bz/$f.c" -o "$build/bz_$f.o"
  done
  "$triplet-ar" rcs "$prefix/lib/libbz2.a" "$build"/bz_*.o
  cp "$bz/bzlib.h" "$prefix/include/"

  echo "setup: building libzip for mingw $arch"
  local lz
  lz=$(find "$WORK" -maxdepth 1 -type d -name 'libzip-*' | head -n1)
  cmake -S "$lz" -B "$build/libzip-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBZIP2_INCLUDE_DIR="$prefix/include" -DBZIP2_LIBRARY="$prefix/lib/libbz2.a" \
    -DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=ON -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
  cmake --build "$build/libzip-build" -j "$JOBS" >/dev/null
  cmake --install "$build/libzip-build" >/dev/null

  echo "setup: building GoogleTest for mingw $arch"
  cmake -S /usr/src/googletest -B "$build/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$build/gtest-build" -j "$JOBS" >/dev/null
  cmake --install "$build/gtest-build" >/dev/null

  touch "$stamp"
  echo "setup: mingw $arch dependencies built into $prefix"
}

# build_mingw_libdeflate ARCH: libdeflate (the module's CRC-32) for one mingw
# target into the same prefix, once. Its own stamp, so that a cache built
# before libdeflate was needed keeps its other libraries as they are.
build_mingw_libdeflate() {
  local arch="$1"
  local prefix="$CACHE_DIR/mingw-$arch"
  local stamp="$prefix/.libdeflate-v1"
  local triplet="$arch-w64-mingw32"
  if [ -f "$stamp" ]; then
    echo "setup: mingw $arch libdeflate present in $prefix"
    return 0
  fi
  fetch_source libdeflate
  local build="$WORK/$arch-libdeflate" ld f
  mkdir -p "$build" "$prefix/lib" "$prefix/include"
  echo "setup: building libdeflate for mingw $arch"
  ld=$(find "$WORK" -maxdepth 1 -type d -name 'libdeflate-*' | head -n1)
  # The library's own sources, as its Makefile compiles them for a static
  # library; the x86 files pick the carry-less multiply at run time.
  for f in "$ld"/lib/*.c "$ld"/lib/x86/*.c; do
    "$triplet-gcc-posix" -O2 -std=c99 -I"$ld" -c "$f" -o "$build/ld_$(basename "$(dirname "$f")")_$(basename "$f" .c).o"
  done
  rm -f "$prefix/lib/libdeflate.a"
  "$triplet-ar" rcs "$prefix/lib/libdeflate.a" "$build"/ld_*.o
  cp "$ld/libdeflate.h" "$prefix/include/"
  touch "$stamp"
  echo "setup: mingw $arch libdeflate built into $prefix"
}

# build_mingw_crypto_delta ARCH TOOLCHAIN: libsodium (signatures and
# hashes), librsync (deltas) and zstd (delta compression) for one mingw
# target into the same prefix, once, with a stamp of their own.
build_mingw_crypto_delta() {
  local arch="$1" toolchain="$2"
  local prefix="$CACHE_DIR/mingw-$arch"
  local stamp="$prefix/.sodium-rsync-zstd-v1"
  local triplet="$arch-w64-mingw32"
  if [ -f "$stamp" ]; then
    echo "setup: mingw $arch libsodium, librsync and zstd present in $prefix"
    return 0
  fi
  fetch_source libsodium
  fetch_source librsync
  fetch_source libzstd
  mkdir -p "$prefix/lib" "$prefix/include"

  echo "setup: building libsodium for mingw $arch"
  local src build="$WORK/$arch-libsodium"
  src=$(find "$WORK" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
  rm -rf "$build"
  cp -a "$src" "$build"
  # Debian's source tree carries no configure script.
  (cd "$build" && ./autogen.sh -s >/dev/null 2>&1 || ./autogen.sh >/dev/null)
  (cd "$build" && ./configure -q --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
    --disable-pie CC="$triplet-gcc-posix" >/dev/null)
  make -C "$build" -j"$JOBS" >/dev/null
  make -C "$build" install >/dev/null

  echo "setup: building zstd for mingw $arch"
  src=$(find "$WORK" -maxdepth 1 -type d -name 'libzstd-*' | head -n1)
  build="$WORK/$arch-zstd"
  rm -rf "$build"
  cp -a "$src" "$build"
  make -C "$build/lib" -j"$JOBS" libzstd.a CC="$triplet-gcc-posix" AR="$triplet-ar" \
    ZSTD_LEGACY_SUPPORT=0 >/dev/null
  cp "$build/lib/libzstd.a" "$prefix/lib/"
  cp "$build/lib/zstd.h" "$build/lib/zstd_errors.h" "$build/lib/zdict.h" "$prefix/include/"

  echo "setup: building librsync for mingw $arch"
  src=$(find "$WORK" -maxdepth 1 -type d -name 'librsync-*' | head -n1)
  cmake -S "$src" -B "$WORK/$arch-librsync" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_RDIFF=OFF \
    -DENABLE_COMPRESSION=OFF >/dev/null
  cmake --build "$WORK/$arch-librsync" -j "$JOBS" >/dev/null
  cmake --install "$WORK/$arch-librsync" >/dev/null

  touch "$stamp"
  echo "setup: mingw $arch libsodium, librsync and zstd built into $prefix"
}

# build_mingw_curl ARCH TOOLCHAIN: libcurl (the client's downloads) for one
# mingw target into the same prefix, once, with a stamp of its own: HTTP and
# HTTPS only, static, over Schannel (Windows' own TLS and certificate store),
# so that no OpenSSL ships with the client, with the static zlib of Debian's
# mingw package to decode compressed documents, and with libnghttp2 (static,
# built first from Debian's source) for HTTP/2 where a server offers it.
# HAS_ALPN: this curl's Schannel code negotiates ALPN (how TLS servers offer
# HTTP/2) only when built by MSVC, although mingw-w64 since 9.0 declares the
# same SSPI structures.
build_mingw_curl() {
  local arch="$1" toolchain="$2"
  local prefix="$CACHE_DIR/mingw-$arch"
  local stamp="$prefix/.curl-v3"
  if [ -f "$stamp" ]; then
    echo "setup: mingw $arch libcurl present in $prefix"
    return 0
  fi
  fetch_source nghttp2
  echo "setup: building libnghttp2 for mingw $arch"
  local ng
  ng=$(find "$WORK" -maxdepth 1 -type d -name 'nghttp2-*' | head -n1)
  cmake -S "$ng" -B "$WORK/$arch-nghttp2" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF >/dev/null
  cmake --build "$WORK/$arch-nghttp2" -j "$JOBS" >/dev/null
  cmake --install "$WORK/$arch-nghttp2" >/dev/null
  fetch_source curl
  mkdir -p "$prefix/lib" "$prefix/include"
  echo "setup: building libcurl for mingw $arch"
  local src
  src=$(find "$WORK" -maxdepth 1 -type d -name 'curl-*' | head -n1)
  cmake -S "$src" -B "$WORK/$arch-curl" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DHAS_ALPN=1" \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DENABLE_UNICODE=ON >/dev/null
  cmake --build "$WORK/$arch-curl" -j "$JOBS" >/dev/null
  cmake --install "$WORK/$arch-curl" >/dev/null
  touch "$stamp"
  echo "setup: mingw $arch libcurl built into $prefix"
}

# A work folder of this run's own: two runs at once (two checkouts on one
# machine) must not remove each other's half-built sources.
WORK="$CACHE_DIR/build.$$"
trap 'rm -rf "$WORK"' EXIT
build_mingw_deps i686 "$ROOT/cmake/toolchain-mingw-i686.cmake"
build_mingw_libdeflate i686
build_mingw_crypto_delta i686 "$ROOT/cmake/toolchain-mingw-i686.cmake"
build_mingw_curl i686 "$ROOT/cmake/toolchain-mingw-i686.cmake"
build_mingw_deps x86_64 "$ROOT/cmake/toolchain-mingw-x86_64.cmake"
build_mingw_libdeflate x86_64
build_mingw_crypto_delta x86_64 "$ROOT/cmake/toolchain-mingw-x86_64.cmake"
build_mingw_curl x86_64 "$ROOT/cmake/toolchain-mingw-x86_64.cmake"
