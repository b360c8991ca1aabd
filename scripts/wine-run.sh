#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR).
# Uses the project's own 32-bit prefix and the display that scripts/wine-env.sh
# started; creates the prefix on first use.
set -u
export WINEPREFIX="${WINEPREFIX:-$HOME/.cache/kovrel-wine}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
if [ -z "${DISPLAY:-}" ] && [ -f "$WINEPREFIX/.kovrel-display" ]; then
  export DISPLAY="$(cat "$WINEPREFIX/.kovrel-display")"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # No .NET or HTML engine is needed; keeps the prefix from offering to install them.
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# Wine starts its prefix services (services.exe, winedevice.exe, ...) from the
# first program of a fresh server, and they inherit that program's standard
# handles. Under CTest those are the test's output pipes, which then never
# close, and CTest waits forever. Starting the server and the services here,
# detached from our pipes, keeps the test's own process the only holder.
wineserver -p </dev/null >/dev/null 2>&1 || true
wineboot </dev/null >/dev/null 2>&1 || true
exec wine "$@"
