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
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
exec wine "$@"
