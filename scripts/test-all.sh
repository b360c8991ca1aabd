#!/usr/bin/env bash
# The whole test run: setup, the 32-bit Windows product build (its file checked
# natively), the native build and its tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows tests under Wine
# (with an Xvfb display) on the flavour this machine runs, the consumers of
# the C interface built by other compilers (scripts/test-consumers.sh), and a
# bounded fuzzing run. KOVREL_WINDOWS_FLAVOUR=win32|win64 forces the Windows flavour.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
OUT="${KOVREL_BUILD_ROOT:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"

current_step="start"
step() { current_step="$1"; printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }
trap 'rc=$?; [ "$rc" = 0 ] || echo "test-all: FAILED at step \"$current_step\" (exit $rc)" >&2' EXIT

step "setup"
JOBS="$JOBS" bash scripts/setup.sh
# shellcheck source=scripts/windows-flavour.sh
source scripts/windows-flavour.sh >/dev/null  # setup printed the choice

step "windows build, 32-bit product"
cmake -S . -B "$OUT/windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$OUT/windows" -j "$JOBS"
product="$OUT/windows/helper/KOVRELUpdateApply.exe"

# The 64-bit kovrel_update.dll ships too. Where the Windows tests run on the
# 64-bit build, that build holds it; elsewhere only the DLL is built.
if [ "$KOVREL_WINDOWS_FLAVOUR" = win64 ]; then
  export KOVREL_WINDOWS_X64_BUILD="$OUT/$KOVREL_WINDOWS_BUILD"
else
  export KOVREL_WINDOWS_X64_BUILD="$OUT/windows-x64"
  step "windows build, 64-bit kovrel_update.dll"
  cmake -S . -B "$KOVREL_WINDOWS_X64_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=OFF \
    -DUPDATER_BUILD_EXAMPLES=OFF -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
  cmake --build "$KOVREL_WINDOWS_X64_BUILD" -j "$JOBS" --target kovrel_update
fi

step "native build"
cmake -S . -B "$OUT/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_BENCH=ON \
  -DUPDATER_WINDOWS_HELPER_EXE="$product" >/dev/null
cmake --build "$OUT/native" -j "$JOBS"
step "native tests (with the 32-bit product's file checks)"
ctest --test-dir "$OUT/native" --output-on-failure -j "$JOBS"

step "sanitizer build (address, undefined)"
cmake -S . -B "$OUT/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address,undefined \
  -DUPDATER_WINDOWS_HELPER_EXE="$product" >/dev/null
cmake --build "$OUT/sanitize" -j "$JOBS"
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$OUT/sanitize" --output-on-failure -j "$JOBS"

if [ "$KOVREL_WINDOWS_FLAVOUR" = win64 ]; then
  step "windows build, 64-bit test flavour"
  cmake -S . -B "$OUT/$KOVREL_WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$KOVREL_WINDOWS_TOOLCHAIN" >/dev/null
  cmake --build "$OUT/$KOVREL_WINDOWS_BUILD" -j "$JOBS"
fi
step "windows tests under $KOVREL_WINDOWS_FLAVOUR Wine ($KOVREL_WINDOWS_FLAVOUR_WHY)"
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
trap 'rc=$?; wine_env_stop; [ "$rc" = 0 ] || echo "test-all: FAILED at step \"$current_step\" (exit $rc)" >&2' EXIT
# One at a time: the end-to-end tests watch windows and processes of one display.
ctest --test-dir "$OUT/$KOVREL_WINDOWS_BUILD" --output-on-failure -j 1

step "consumers of the C interface (clang for the MSVC ABI under Wine, C# under Mono)"
bash scripts/test-consumers.sh

step "fuzzing (${FUZZ_SECONDS}s)"
cmake -S . -B "$OUT/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DUPDATER_BUILD_FUZZERS=ON -DUPDATER_BUILD_TESTS=OFF >/dev/null
# Only the fuzzer: the module in this configuration is instrumented for it.
cmake --build "$OUT/fuzz" -j "$JOBS" --target json_documents_fuzzer signing_fuzzer file_index_fuzzer \
  delta_history_fuzzer delta_rebuild_fuzzer
for fuzzer in json_documents_fuzzer signing_fuzzer file_index_fuzzer delta_history_fuzzer delta_rebuild_fuzzer; do
  scratch="$(mktemp -d)"
  "$OUT/fuzz/fuzz/$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -print_final_stats=0 \
    "$scratch" fuzz/corpus 2>&1 | tail -n 3
  rm -rf "$scratch"
done

step "all tests passed (windows flavour: $KOVREL_WINDOWS_FLAVOUR)"
