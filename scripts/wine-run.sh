#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh win32|win64 program [arguments...]
# The toolchain file names the flavour of the build. Uses that flavour's
# prefix and the display that scripts/wine-env.sh started; creates the prefix
# on first use.
set -u
export KOVREL_WINDOWS_FLAVOUR="$1"
export KOVREL_WINDOWS_FLAVOUR_WHY="${KOVREL_WINDOWS_FLAVOUR_WHY:-named by the build}"
shift
# shellcheck source=scripts/windows-flavour.sh
source "$(dirname "${BASH_SOURCE[0]}")/windows-flavour.sh" || exit 1
if [ -z "${DISPLAY:-}" ] && [ -f "$WINEPREFIX/.kovrel-display" ]; then
  export DISPLAY="$(cat "$WINEPREFIX/.kovrel-display")"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  kovrel_wineboot -i </dev/null >/dev/null 2>&1
  kovrel_wineserver -w
fi
# Wine starts its prefix services (services.exe, winedevice.exe, ...) from the
# first program of a fresh server, and they inherit that program's standard
# handles. Under CTest those are the test's output pipes, which then never
# close, and CTest waits forever. Starting the server and the services here,
# detached from our pipes, keeps the test's own process the only holder.
kovrel_wineserver -p </dev/null >/dev/null 2>&1 || true
kovrel_wineboot </dev/null >/dev/null 2>&1 || true
if [ "$KOVREL_WINDOWS_FLAVOUR" = win32 ]; then exec wine "$@"; fi
exec "$WINELOADER" "$@"
