#!/usr/bin/env bash
# Decides which Windows build the tests and the demo run under Wine, and
# defines the Wine commands for it. Source it (after scripts/setup.sh has
# installed Wine):
#   source scripts/windows-flavour.sh
# It exports
#   KOVREL_WINDOWS_FLAVOUR      win32 or win64
#   KOVREL_WINDOWS_FLAVOUR_WHY  one line saying why
#   KOVREL_WINDOWS_BUILD        the build directory's name under build/
#   KOVREL_WINDOWS_TOOLCHAIN    its CMake toolchain file
# and the functions kovrel_wine, kovrel_wineserver and kovrel_wineboot.
#
# The product is the 32-bit (win32) build and is always built. Some kernels
# refuse 32-bit programs ("32-bit emulation disabled"); there Wine's 32-bit
# loader fails with "Exec format error", so the Windows tests run on a 64-bit
# build of the same sources under 64-bit Wine instead. KOVREL_WINDOWS_FLAVOUR
# set beforehand forces a flavour (to try the other path on either machine).

_kovrel_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KOVREL_WINE32_LOADER=/usr/lib/wine/wine
KOVREL_WINE64_LOADER=/usr/lib/wine/wine64

if [ -z "${KOVREL_WINDOWS_FLAVOUR_WHY:-}" ]; then
  case "${KOVREL_WINDOWS_FLAVOUR:-}" in
    win32 | win64)
      KOVREL_WINDOWS_FLAVOUR_WHY="chosen by KOVREL_WINDOWS_FLAVOUR"
      ;;
    "")
      if [ ! -x "$KOVREL_WINE32_LOADER" ]; then
        KOVREL_WINDOWS_FLAVOUR=win64
        KOVREL_WINDOWS_FLAVOUR_WHY="Wine's 32-bit loader is not installed"
      elif _kovrel_probe="$("$KOVREL_WINE32_LOADER" --version 2>&1)"; then
        KOVREL_WINDOWS_FLAVOUR=win32
        KOVREL_WINDOWS_FLAVOUR_WHY="this machine runs 32-bit programs ($_kovrel_probe)"
      else
        KOVREL_WINDOWS_FLAVOUR=win64
        case "$_kovrel_probe" in
          *"Exec format error"*) KOVREL_WINDOWS_FLAVOUR_WHY="this kernel runs no 32-bit programs (Exec format error)" ;;
          *) KOVREL_WINDOWS_FLAVOUR_WHY="Wine's 32-bit loader does not start: ${_kovrel_probe##*: }" ;;
        esac
      fi
      unset _kovrel_probe
      ;;
    *)
      echo "KOVREL_WINDOWS_FLAVOUR must be win32 or win64, not '$KOVREL_WINDOWS_FLAVOUR'" >&2
      return 1 2>/dev/null || exit 1
      ;;
  esac
  if [ "$KOVREL_WINDOWS_FLAVOUR" = win32 ]; then
    echo "windows flavour: win32, the 32-bit product under 32-bit Wine; $KOVREL_WINDOWS_FLAVOUR_WHY"
  else
    echo "windows flavour: win64, a 64-bit build of the same sources under 64-bit Wine;" \
      "$KOVREL_WINDOWS_FLAVOUR_WHY; the 32-bit product is still built and its file checked"
  fi
fi
export KOVREL_WINDOWS_FLAVOUR KOVREL_WINDOWS_FLAVOUR_WHY

if [ "$KOVREL_WINDOWS_FLAVOUR" = win32 ]; then
  export KOVREL_WINDOWS_BUILD=windows
  export KOVREL_WINDOWS_TOOLCHAIN="$_kovrel_root/cmake/toolchain-mingw-i686.cmake"
  export WINEARCH=win32
  export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kovrel-wine}"
  kovrel_wine() { wine "$@"; }
  kovrel_wineserver() { wineserver "$@"; }
else
  export KOVREL_WINDOWS_BUILD=windows64
  export KOVREL_WINDOWS_TOOLCHAIN="$_kovrel_root/cmake/toolchain-mingw-x86_64.cmake"
  export WINEARCH=win64
  export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kovrel-wine64}"
  # Debian's wine script picks the 32-bit loader whenever it is installed, so
  # the 64-bit loader and server are called directly.
  export WINELOADER="$KOVREL_WINE64_LOADER"
  export WINESERVER=/usr/lib/wine/wineserver64
  kovrel_wine() { "$WINELOADER" "$@"; }
  kovrel_wineserver() { "$WINESERVER" "$@"; }
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine is needed; keeps a new prefix from offering to install them.
kovrel_wineboot() { WINEDLLOVERRIDES="mscoree,mshtml=" kovrel_wine wineboot.exe "$@"; }
unset _kovrel_root
