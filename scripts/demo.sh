#!/usr/bin/env bash
# The whole path from a studio's builds to a player's updated game, first
# with the Windows executables under Wine, then with the native Linux build:
#   1. the studio makes a signing key pair (kovrel-update-tool keygen) and
#      packs two sample builds into a patch bundle, a full bundle, the helper
#      and manifest.json, signed into manifest.json.minisig (pack --sign
#      --helper); the sample's 40 MiB pack file goes as a delta, and pack's
#      summary shows its size against the whole file; the helper gets a
#      signature of its own (sign); the minisign command, where installed,
#      checks the manifest's signature too,
#   1b. a tampered copy of the manifest is refused (update --trusted-key),
#   2. the output directory is served by nginx on 127.0.0.1 (https, a test CA
#      made for the run); the client tool fetches the manifest by its URL,
#      checks its signature, resumes a download that an earlier run cut at
#      half, downloads the helper, reads the installed
#      build, picks the patch bundle, checks it against the manifest,
#      extracts and verifies it with a progress bar, installs the helper that
#      came with the update, writes the plan and
#      launches KOVRELUpdateApply (kovrel-update-tool update), then stays
#      running as the game client until the helper asks it to close,
#   3. the helper shuts the client down, applies, records the new build,
#      cleans up and restarts the game;
#   4. a player two releases back (build 1040, no record of what was
#      installed) updates from the same signed folder: the client hashes the
#      installation, compares it with the build's file index and fetches only
#      the entries of the files that differ, by range from the full bundle
#      (its log line says which route and why), and the helper applies them;
#   5. a file of the installation is damaged and another deleted;
#      verify-install finds both, repair fetches only their entries from the
#      full bundle by range (its summary says how many bytes, against the
#      full bundle's size) and the helper puts them back; verify-install
#      --full then passes;
# then shows the helper's log, state.json and a summary.
# The Windows cycle runs the 32-bit product under 32-bit Wine, or, on a kernel
# that runs no 32-bit programs, a 64-bit build of the same sources under 64-bit
# Wine (scripts/windows-flavour.sh; KOVREL_WINDOWS_FLAVOUR=win32|win64 forces it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KOVREL_BUILD_ROOT:-$ROOT/build}"
DEMO="${KOVREL_DEMO_DIR:-/tmp/kovrel-demo}"
JOBS="${JOBS:-$(nproc)}"
TARGETS=(KOVRELUpdateApply kovrel_update_tool fake_game)

current_step="start"
trap 'rc=$?; [ "$rc" = 0 ] || echo "demo: FAILED at step \"$current_step\" (exit $rc)" >&2' EXIT

current_step="setup"
bash scripts/setup.sh
# shellcheck source=scripts/windows-flavour.sh
source scripts/windows-flavour.sh >/dev/null  # setup printed the choice

current_step="building"
echo "=== building (log in $OUT/demo-build.log)"
mkdir -p "$OUT"
{
  # The 32-bit product is always built; the 64-bit one only where it is the
  # flavour that runs.
  cmake -S . -B "$OUT/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-i686.cmake"
  cmake --build "$OUT/windows" -j "$JOBS" --target "${TARGETS[@]}"
  if [ "$KOVREL_WINDOWS_BUILD" != windows ]; then
    cmake -S . -B "$OUT/$KOVREL_WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$KOVREL_WINDOWS_TOOLCHAIN"
    cmake --build "$OUT/$KOVREL_WINDOWS_BUILD" -j "$JOBS" --target "${TARGETS[@]}"
  fi
  cmake -S . -B "$OUT/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$OUT/native" -j "$JOBS" --target "${TARGETS[@]}"
} >"$OUT/demo-build.log" 2>&1 || { echo "demo: the build failed; the end of its log:" >&2; tail -n 40 "$OUT/demo-build.log" >&2; exit 1; }

# Waits for the helper's final log line in the installation $1.
wait_for_helper() {
  local log="$1/mydata/logs/helper.log"
  for _ in $(seq 1 600); do
    if [ -f "$log" ] && grep -q -E 'Helper (finished successfully|failed)' "$log"; then
      # The restarted game writes its marker right after the helper exits.
      for _ in $(seq 1 50); do [ -f "$1/game_started.txt" ] && break; sleep 0.1; done
      return 0
    fi
    sleep 0.1
  done
  echo "demo: the helper did not finish in 60 s; its log so far:" >&2
  [ -f "$log" ] && tr -d '\r' <"$log" | tail -n 20 >&2
  return 1
}

show() {
  local dir="$1" started="$2"
  echo "--- mydata/logs/helper.log"
  tr -d '\r' <"$dir/install/mydata/logs/helper.log"
  echo "--- mydata/state.json"
  cat "$dir/install/mydata/state.json"
  echo "--- summary"
  python3 scripts/demo_install.py check "$dir"
  echo "elapsed from packing to restart: $(( $(date +%s%N) / 1000000 - started )) ms"
}

run_cycle() {  # name, dir, tool, path-of function, helper executable, server base URL
  local name="$1" dir="$2" tool="$3" topath="$4" helper="$5" server="$6"
  echo
  current_step="$name"
  echo "=== $name: keygen, pack --sign, update --trusted-key"
  local started=$(( $(date +%s%N) / 1000000 ))
  # keygen never writes over a key: a fresh pair for each run of the demo.
  rm -rf "$dir/keys"
  mkdir -p "$dir/keys"
  $tool keygen "$($topath "$dir/keys/studio.key")" "$($topath "$dir/keys/studio.pub")"
  $tool pack "$($topath "$dir/builds/1042")" "$($topath "$dir/out")" --build 1042 \
    --previous "$($topath "$dir/builds/1041")" --from-build 1041 --url "$server/$(basename "$dir")/1042/" \
    --sign "$($topath "$dir/keys/studio.key")" --helper "$($topath "$helper")" --expires-in 30
  $tool sign "$($topath "$dir/out/KOVRELUpdateApply.exe")" --key "$($topath "$dir/keys/studio.key")"
  if command -v minisign >/dev/null; then
    echo "--- minisign's own check of the manifest"
    minisign -Vm "$dir/out/manifest.json" -p "$dir/keys/studio.pub"
  fi

  current_step="$name: tampered manifest"
  echo "--- a tampered manifest (one byte changed) is refused, and nothing changes"
  rm -rf "$dir/tampered"
  mkdir -p "$dir/tampered"
  sed 's/"build_number":1042/"build_number":1043/' "$dir/out/manifest.json" >"$dir/tampered/manifest.json"
  cp "$dir/out/manifest.json.minisig" "$dir/tampered/"
  if $tool update "$($topath "$dir/tampered/manifest.json")" "$($topath "$dir/out")" "$($topath "$dir/install")" \
    --trusted-key "$($topath "$dir/keys/studio.pub")"; then
    echo "demo: the tampered manifest was accepted" >&2
    return 1
  fi

  current_step="$name: serving"
  # The studio uploads the output directory as it is; the player's client
  # fetches the manifest by its URL and downloads the bundle and the helper.
  local served="$SERVER_ROOT/$(basename "$dir")/1042"
  rm -rf "$served"
  mkdir -p "$served"
  cp "$dir/out/"* "$served/"
  # A download cut at half by an earlier run: half the bundle and the
  # server's ETag beside it, which the tool resumes with a range request.
  local bundle=build-1042-from-1041.zip half
  local downloads="$dir/install/mydata/downloads"
  mkdir -p "$downloads"
  half=$(( $(stat -c %s "$dir/out/$bundle") / 2 ))
  head -c "$half" "$dir/out/$bundle" >"$downloads/$bundle.part"
  curl -sfI --cacert "$SERVER_DIR/ca.pem" "$server/$(basename "$dir")/1042/$bundle" |
    sed -n 's/^[Ee][Tt][Aa][Gg]: *//p' | tr -d '\r\n' >"$downloads/$bundle.part.validator"

  current_step="$name"
  echo "--- update $server/$(basename "$dir")/1042/manifest.json"
  # The tool stays up as the running game client until the helper closes it.
  $tool update "$server/$(basename "$dir")/1042/manifest.json" "$($topath "$dir/install")" \
    --trusted-key "$($topath "$dir/keys/studio.pub")" --ca-file "$($topath "$SERVER_DIR/ca.pem")" \
    --restart "$($topath "$dir/install/Kovrel Game.exe")" --stay-until-closed &
  local client=$!
  wait_for_helper "$dir/install"
  wait "$client" || true
  show "$dir" "$started"

  current_step="$name: two releases back"
  echo "--- a player two releases back (build 1040) updates from the same folder"
  $tool update "$server/$(basename "$dir")/1042/manifest.json" "$($topath "$dir/install-1040")" \
    --trusted-key "$($topath "$dir/keys/studio.pub")" --ca-file "$($topath "$SERVER_DIR/ca.pem")" \
    --restart "$($topath "$dir/install-1040/Kovrel Game.exe")"
  wait_for_helper "$dir/install-1040"
  echo "full bundle on the server: $(stat -c %s "$dir/out/build-1042-full.zip") bytes"
  python3 scripts/demo_install.py check "$dir" install-1040

  current_step="$name: verify and repair"
  echo "--- a file damaged and another deleted: verify-install finds them, repair mends them"
  local manifest_url="$server/$(basename "$dir")/1042/manifest.json"
  local trust=(--trusted-key "$($topath "$dir/keys/studio.pub")" --ca-file "$($topath "$SERVER_DIR/ca.pem")")
  python3 scripts/demo_install.py damage "$dir"
  if $tool verify-install "$manifest_url" "$($topath "$dir/install")" "${trust[@]}"; then
    echo "demo: verify-install missed the damage" >&2
    return 1
  fi
  rm -f "$dir/install/mydata/logs/helper.log" "$dir/install/game_started.txt"
  $tool repair "$manifest_url" "$($topath "$dir/install")" "${trust[@]}" \
    --restart "$($topath "$dir/install/Kovrel Game.exe")"
  wait_for_helper "$dir/install"
  echo "full bundle on the server: $(stat -c %s "$dir/out/build-1042-full.zip") bytes"
  $tool verify-install "$manifest_url" "$($topath "$dir/install")" "${trust[@]}" --full
  python3 scripts/demo_install.py check "$dir"
}

winpath() { echo "Z:$1"; }
nativepath() { echo "$1"; }

# The update server: nginx on 127.0.0.1 with https under a test CA made for
# the run (the tests' own server script), stopped when the demo ends.
current_step="starting nginx"
SERVER_DIR="$DEMO/server"
SERVER_ROOT="$SERVER_DIR/root"
python3 tests/download/servers.py start "$SERVER_DIR"
trap 'rc=$?; python3 tests/download/servers.py stop "$SERVER_DIR"; [ "$rc" = 0 ] || echo "demo: FAILED at step \"$current_step\" (exit $rc)" >&2' EXIT
SERVER_URL="https://127.0.0.1:$(sed -n 's/^https_port //p' "$SERVER_DIR/servers.txt")"
echo "=== update server: nginx at $SERVER_URL"

# Windows executables under Wine.
current_step="starting Wine ($KOVREL_WINDOWS_FLAVOUR)"
source scripts/wine-env.sh
trap 'rc=$?; wine_env_stop; python3 tests/download/servers.py stop "$SERVER_DIR"; [ "$rc" = 0 ] || echo "demo: FAILED at step \"$current_step\" (exit $rc)" >&2' EXIT
WIN="$OUT/$KOVREL_WINDOWS_BUILD"
python3 scripts/demo_install.py make "$DEMO/windows" "$WIN/tests/fake_game.exe"
# The client ships the prebuilt helper in its updater directory.
cp "$WIN/helper/KOVRELUpdateApply.exe" "$DEMO/windows/install/mydata/KOVRELUpdateApply.exe"
run_cycle "Windows build ($KOVREL_WINDOWS_FLAVOUR) under Wine" "$DEMO/windows" "kovrel_wine $WIN/tools/kovrel-update-tool.exe" winpath \
  "$WIN/helper/KOVRELUpdateApply.exe" "$SERVER_URL"

# The native build of the same sources.
python3 scripts/demo_install.py make "$DEMO/native" "$OUT/native/tests/fake_game"
cp "$OUT/native/helper/KOVRELUpdateApply" "$DEMO/native/install/mydata/KOVRELUpdateApply.exe"
run_cycle "native Linux build" "$DEMO/native" "$OUT/native/tools/kovrel-update-tool" nativepath \
  "$OUT/native/helper/KOVRELUpdateApply" "$SERVER_URL"
current_step="done"
