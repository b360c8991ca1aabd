#!/usr/bin/env bash
# The whole test run: setup, the native build and its tests, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows build and
# its tests under Wine (with an Xvfb display), and a bounded fuzzing run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KOVREL_BUILD_ROOT:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

step() { printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }

step "setup"
bash scripts/setup.sh

step "native build"
cmake -S . -B "$OUT/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_BENCH=ON >/dev/null
cmake --build "$OUT/native" -j "$JOBS"
step "native tests"
ctest --test-dir "$OUT/native" --output-on-failure -j "$JOBS"

step "sanitizer build (address, undefined)"
cmake -S . -B "$OUT/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address,undefined >/dev/null
cmake --build "$OUT/sanitize" -j "$JOBS"
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$OUT/sanitize" --output-on-failure -j "$JOBS"

step "windows build"
cmake -S . -B "$OUT/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$OUT/windows" -j "$JOBS"
step "windows tests under wine"
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
trap wine_env_stop EXIT
# One at a time: the end-to-end tests watch windows and processes of one display.
ctest --test-dir "$OUT/windows" --output-on-failure -j 1

step "fuzzing (${FUZZ_SECONDS}s)"
cmake -S . -B "$OUT/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DUPDATER_BUILD_FUZZERS=ON -DUPDATER_BUILD_TESTS=OFF >/dev/null
cmake --build "$OUT/fuzz" -j "$JOBS"
scratch="$(mktemp -d)"
"$OUT/fuzz/fuzz/json_documents_fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=0 \
  "$scratch" fuzz/corpus 2>&1 | tail -n 3
rm -rf "$scratch"

step "all tests passed"
