#!/usr/bin/env bash
# Consumers of the C interface that no one builds with the module's own
# toolchain, and checks of the built libraries:
#   - kovrel_update.h compiles as C99 and as C++17 (-Wall -Wextra -Werror)
#     under gcc, mingw-w64 and clang for the MSVC ABI;
#   - its records have the same sizes and offsets under mingw-w64 and clang
#     for the MSVC ABI, x86 and x64;
#   - each kovrel_update.dll exports exactly kovrel_update.def and imports
#     system DLLs only; libkovrel_update.so exports exactly the same names;
#   - tests/capi/capi_table_test.c built by clang for the MSVC ABI against
#     Wine's headers, linked by lld-link against the shipped import library,
#     run under 32-bit Wine (x86) and 64-bit Wine (x64) against nginx
#     (tests/capi/run_consumer.py);
#   - examples/minimal_client of the Windows build under Wine: an unsigned
#     update refused, a signed one installed (tests/capi/run_example.py);
#   - the C# binding's tests, built by Mono's mcs, run by mono against the
#     native shared library, against nginx too.
# Wants the builds scripts/test-all.sh makes: $OUT/windows (i686, the
# product), the x86_64 DLL's ($KOVREL_WINDOWS_X64_BUILD, else
# $OUT/windows-x64) and $OUT/native. Where only 64-bit Wine runs
# (scripts/windows-flavour.sh), the x86 runs are skipped.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KOVREL_BUILD_ROOT:-$ROOT/build}"
WORK="$OUT/consumers"
X64_BUILD="${KOVREL_WINDOWS_X64_BUILD:-$OUT/windows-x64}"
WINE_INCLUDE=/usr/include/wine/wine
WINE_LIBS_X86=/usr/lib/i386-linux-gnu/wine/i386-windows
WINE_LIBS_X64=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
STRICT=(-Wall -Wextra -Werror)
rm -rf "$WORK"
mkdir -p "$WORK"

part() { printf -- '--- %s\n' "$1"; }

# clang for the MSVC ABI with Wine's headers: target (i686 or x86_64), then
# compiler arguments.
msvc_cc() {
  local arch="$1"
  shift
  clang --target="$arch-pc-windows-msvc" -nostdinc -isystem "$WINE_INCLUDE/msvcrt" -isystem "$WINE_INCLUDE/windows" \
    -I capi/include "$@"
}

part "the header as C99 and C++17"
printf '#include "kovrel_update.h"\nint kovrel_update_header_check;\n' >"$WORK/header.c"
cp "$WORK/header.c" "$WORK/header.cpp"
gcc -std=c99 -pedantic "${STRICT[@]}" -I capi/include -fsyntax-only "$WORK/header.c"
g++ -std=c++17 -pedantic "${STRICT[@]}" -I capi/include -fsyntax-only "$WORK/header.cpp"
for triplet in i686-w64-mingw32 x86_64-w64-mingw32; do
  "$triplet-gcc-posix" -std=c99 "${STRICT[@]}" -I capi/include -fsyntax-only "$WORK/header.c"
  "$triplet-g++-posix" -std=c++17 "${STRICT[@]}" -I capi/include -fsyntax-only "$WORK/header.cpp"
done
for arch in i686 x86_64; do
  msvc_cc "$arch" -std=c99 "${STRICT[@]}" -fsyntax-only "$WORK/header.c"
  msvc_cc "$arch" -x c++ -std=c++17 "${STRICT[@]}" -fsyntax-only "$WORK/header.cpp"
done
# A C++ game includes it as it is: the whole table compiles as C++17 too.
g++ -std=c++17 "${STRICT[@]}" -I capi/include -fsyntax-only -x c++ tests/capi/capi_table_test.c
msvc_cc x86_64 -x c++ -std=c++17 "${STRICT[@]}" -fsyntax-only tests/capi/capi_table_test.c
echo "header: C99 and C++17 clean under gcc, mingw-w64 x86/x64 and clang for the MSVC ABI x86/x64; the table as C++17"

# 32-bit Wine: the display and prefix of scripts/wine-env.sh (reused when the
# caller has them running).
started_wine=0
# shellcheck source=scripts/windows-flavour.sh
source scripts/windows-flavour.sh >/dev/null
if [ -z "${DISPLAY:-}" ] || [ -z "${WINEPREFIX:-}" ]; then
  # shellcheck source=scripts/wine-env.sh
  source scripts/wine-env.sh >/dev/null
  started_wine=1
fi
if [ "$KOVREL_WINDOWS_FLAVOUR" = win32 ]; then
  wine32_ok=1
  WINE32_PREFIX="$WINEPREFIX"
  WINE64_PREFIX="${KOVREL_WINE64_CONSUMER_PREFIX:-$WINE32_PREFIX-x64}"
else
  wine32_ok=0
  WINE32_PREFIX=""
  WINE64_PREFIX="$WINEPREFIX"
fi
wine64_ok=0
if /usr/lib/wine/wine64 --version >/dev/null 2>&1; then wine64_ok=1; fi
# Runs a Windows program: flavour (x86 or x64), then the program and its
# arguments; its output goes to a file, never a pipe, which Wine's own
# services would hold open.
wine_in() {
  local flavour="$1"
  shift
  if [ "$flavour" = x86 ]; then
    WINEPREFIX="$WINE32_PREFIX" WINEARCH=win32 wine "$@"
  else
    WINEPREFIX="$WINE64_PREFIX" WINEARCH=win64 WINELOADER=/usr/lib/wine/wine64 \
      WINESERVER=/usr/lib/wine/wineserver64 /usr/lib/wine/wine64 "$@"
  fi
}
servers="$WORK/servers"
cleanup() {
  python3 tests/download/servers.py stop "$servers" >/dev/null 2>&1 || true
  if [ "$wine64_ok" = 1 ] && [ "$wine32_ok" = 1 ]; then
    WINEPREFIX="$WINE64_PREFIX" /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 || true
  fi
  if [ "$started_wine" = 1 ]; then wine_env_stop; fi
}
trap cleanup EXIT
if [ "$wine64_ok" = 1 ] && [ "$wine32_ok" = 1 ] && [ ! -f "$WINE64_PREFIX/system.reg" ]; then
  echo "test-consumers: making the 64-bit Wine prefix $WINE64_PREFIX"
  mkdir -p "$WINE64_PREFIX"
  WINEDLLOVERRIDES="mscoree,mshtml=" wine_in x64 wineboot.exe --init >"$WORK/wineboot64.txt" 2>&1
fi

part "record layouts: mingw-w64 against clang for the MSVC ABI"
for flavour in x86 x64; do
  if [ "$flavour" = x86 ]; then arch=i686; else arch=x86_64; fi
  if [ "$flavour" = x64 ] && [ "$wine64_ok" = 0 ]; then
    echo "layout x64: skipped, 64-bit Wine does not run here"
    continue
  fi
  if [ "$flavour" = x86 ] && [ "$wine32_ok" = 0 ]; then
    echo "layout x86: skipped, 32-bit Wine does not run here"
    continue
  fi
  "$arch-w64-mingw32-gcc-posix" -std=c99 "${STRICT[@]}" -I capi/include tests/capi/layout_probe.c \
    -o "$WORK/layout_mingw_$flavour.exe"
  msvc_cc "$arch" -std=c99 "${STRICT[@]}" -c tests/capi/layout_probe.c -o "$WORK/layout_msvc_$flavour.obj"
  libs="$WINE_LIBS_X86"
  safeseh=(/safeseh:no)
  if [ "$flavour" = x64 ]; then libs="$WINE_LIBS_X64"; safeseh=(); fi
  lld-link /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib "${safeseh[@]}" \
    "$WORK/layout_msvc_$flavour.obj" "$libs/libucrtbase.a" "$libs/libkernel32.a" /out:"$WORK/layout_msvc_$flavour.exe"
  wine_in "$flavour" "$WORK/layout_mingw_$flavour.exe" >"$WORK/layout_mingw_$flavour.txt" 2>"$WORK/layout_err.txt"
  wine_in "$flavour" "$WORK/layout_msvc_$flavour.exe" >"$WORK/layout_msvc_$flavour.txt" 2>>"$WORK/layout_err.txt"
  tr -d '\r' <"$WORK/layout_mingw_$flavour.txt" >"$WORK/layout_mingw_$flavour.lf"
  tr -d '\r' <"$WORK/layout_msvc_$flavour.txt" >"$WORK/layout_msvc_$flavour.lf"
  if [ ! -s "$WORK/layout_mingw_$flavour.lf" ] ||
    ! diff "$WORK/layout_mingw_$flavour.lf" "$WORK/layout_msvc_$flavour.lf"; then
    echo "test-consumers: the records' layouts differ ($flavour)" >&2
    exit 1
  fi
  echo "layout $flavour: $(wc -l <"$WORK/layout_mingw_$flavour.lf") sizes and offsets agree"
done

part "the built libraries' exports and imports"
python3 tests/capi/check_library.py dll "$OUT/windows/capi/kovrel_update.dll" capi/kovrel_update.def
python3 tests/capi/check_library.py dll "$X64_BUILD/capi/kovrel_update.dll" capi/kovrel_update.def
python3 tests/capi/check_library.py so "$OUT/native/capi/libkovrel_update.so" capi/kovrel_update.def

python3 tests/download/servers.py start "$servers"
tool="$OUT/native/tools/kovrel-update-tool"
for flavour in x86 x64; do
  part "the C table built by clang for the MSVC ABI ($flavour), under Wine, against nginx"
  if [ "$flavour" = x64 ] && [ "$wine64_ok" = 0 ]; then
    echo "x64: skipped, 64-bit Wine does not run here"
    continue
  fi
  if [ "$flavour" = x86 ] && [ "$wine32_ok" = 0 ]; then
    echo "x86: skipped, 32-bit Wine does not run here"
    continue
  fi
  if [ "$flavour" = x86 ]; then
    arch=i686 libs="$WINE_LIBS_X86" build="$OUT/windows" safeseh=(/safeseh:no)
  else
    arch=x86_64 libs="$WINE_LIBS_X64" build="$X64_BUILD" safeseh=()
  fi
  dir="$WORK/msvc_$flavour"
  mkdir -p "$dir"
  msvc_cc "$arch" -std=c99 "${STRICT[@]}" -c tests/capi/capi_table_test.c -o "$dir/capi_table_test.obj"
  # UCRT, not msvcrt: Wine's headers inline UCRT's stdio.
  lld-link /nologo /subsystem:console /entry:mainCRTStartup /nodefaultlib "${safeseh[@]}" "$dir/capi_table_test.obj" \
    "$build/capi/kovrel_update.lib" "$libs/libucrtbase.a" "$libs/libkernel32.a" /out:"$dir/capi_table_test.exe"
  cp "$build/capi/kovrel_update.dll" "$dir/"
  # The helper is the 32-bit product, what an update ships, wherever 32-bit
  # programs run; elsewhere the 64-bit test build's.
  helper="$OUT/windows/helper/KOVRELUpdateApply.exe"
  if [ "$wine32_ok" = 0 ]; then helper="$X64_BUILD/helper/KOVRELUpdateApply.exe"; fi
  python3 tests/capi/run_consumer.py --tool "$tool" --helper "$helper" \
    --servers "$servers" -- bash -c "$(declare -f wine_in); WINE32_PREFIX='$WINE32_PREFIX' WINE64_PREFIX='$WINE64_PREFIX' \
      wine_in $flavour '$dir/capi_table_test.exe' \"\$@\" >'$dir/out.txt' 2>'$dir/err.txt'; rc=\$?; \
      tr -d '\r' <'$dir/out.txt'; exit \$rc" consumer
done

part "examples/minimal_client, the Windows build's, under Wine"
if [ "$wine32_ok" = 1 ]; then
  example="$OUT/windows/examples/minimal_client"
  python3 tests/capi/run_example.py --tool "$tool" --helper "$OUT/windows/helper/KOVRELUpdateApply.exe" \
    -- bash -c "$(declare -f wine_in); WINE32_PREFIX='$WINE32_PREFIX' \
      wine_in x86 '$example/minimal_client.exe' \"\$@\" >'$WORK/example_out.txt' 2>&1; rc=\$?; \
      tr -d '\r' <'$WORK/example_out.txt'; exit \$rc" example
else
  echo "skipped: 32-bit Wine does not run here"
fi

part "the C# binding under Mono, against the native shared library and nginx"
mkdir -p "$WORK/mono"
mcs -langversion:7 -warnaserror -out:"$WORK/mono/KovrelUpdateTest.exe" capi/csharp/KovrelUpdate.cs \
  tests/capi/KovrelUpdateTest.cs
LD_LIBRARY_PATH="$OUT/native/capi" python3 tests/capi/run_consumer.py --tool "$tool" \
  --helper "$OUT/native/helper/KOVRELUpdateApply" --servers "$servers" -- mono "$WORK/mono/KovrelUpdateTest.exe"

echo "test-consumers: all passed"
