#!/usr/bin/env bash
# Starts (or reuses) an Xvfb display and a persistent wineserver under it, so
# that Windows tests can create windows and start quickly. Source it:
#   source scripts/wine-env.sh   # exports DISPLAY, WINEPREFIX, WINEARCH, WINEDEBUG
# The Wine flavour (32- or 64-bit) comes from scripts/windows-flavour.sh.
# `wine_env_stop` ends both. Fails (returns non-zero) with a message when the
# prefix cannot be created.
# shellcheck source=scripts/windows-flavour.sh
source "$(dirname "${BASH_SOURCE[0]}")/windows-flavour.sh" || return 1
mkdir -p "$WINEPREFIX"

wine_env_stop() {
  kovrel_wineserver -k >/dev/null 2>&1 || true
  if [ -f "$WINEPREFIX/.kovrel-xvfb-pid" ]; then
    kill "$(cat "$WINEPREFIX/.kovrel-xvfb-pid")" 2>/dev/null || true
    rm -f "$WINEPREFIX/.kovrel-xvfb-pid" "$WINEPREFIX/.kovrel-display"
  fi
}

kovrel_display_alive() {
  # The X socket can outlive a killed server: ask for the process itself.
  [ -f "$WINEPREFIX/.kovrel-display" ] && [ -f "$WINEPREFIX/.kovrel-xvfb-pid" ] || return 1
  local d; d="$(cat "$WINEPREFIX/.kovrel-display")"
  kill -0 "$(cat "$WINEPREFIX/.kovrel-xvfb-pid")" 2>/dev/null && [ -e "/tmp/.X11-unix/X${d#:}" ]
}

if ! kovrel_display_alive; then
  # A wineserver started without this display would keep windows from being
  # created later; end any old one of this prefix first.
  kovrel_wineserver -k >/dev/null 2>&1 || true
  for n in $(seq 90 140); do
    if [ -e "/tmp/.X$n-lock" ] && ! kill -0 "$(tr -d ' ' <"/tmp/.X$n-lock")" 2>/dev/null; then
      rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"  # left by a server that is gone
    fi
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      echo $! >"$WINEPREFIX/.kovrel-xvfb-pid"
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      echo ":$n" >"$WINEPREFIX/.kovrel-display"
      break
    fi
  done
fi
export DISPLAY="$(cat "$WINEPREFIX/.kovrel-display")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  if ! kovrel_wineboot -i >"$WINEPREFIX/.kovrel-wineboot.log" 2>&1; then
    echo "wine-env: creating the $KOVREL_WINDOWS_FLAVOUR Wine prefix $WINEPREFIX failed:" >&2
    tail -n 20 "$WINEPREFIX/.kovrel-wineboot.log" >&2
    wine_env_stop
    return 1 2>/dev/null || exit 1
  fi
  kovrel_wineserver -w
fi
kovrel_wineserver -p >/dev/null 2>&1 || true
