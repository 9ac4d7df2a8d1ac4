#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test twice, once in a
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer; the threaded parts
# (stages ONE, TWO and THREE, the engine, the sign-in and the archive browser) run a third time under
# ThreadSanitizer; last,
# every reader of outside data is fuzzed for a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The layout of .clang-format first: a quick failure before the long builds.
./scripts/check_format.sh

jobs=$(nproc)
run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZELVANE_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 ${CTEST_LABELS:+-L "$CTEST_LABELS"}
}

run_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${ZELVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_build build/asan -DCMAKE_BUILD_TYPE=Debug -DZELVANE_SANITIZE=ON -DZELVANE_BUILD_BENCH=OFF
fi
if [ "${ZELVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The stages' threads follow ZELVANE_THREADS: a few are enough to show races, and as many as the
  # cores in every test side by side would make the race detector crawl.
  ZELVANE_THREADS=3 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
    CTEST_LABELS='^(engine|auth|central|level_0|level_n)$' \
    run_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DZELVANE_TSAN=ON -DZELVANE_BUILD_BENCH=OFF
fi
if [ "${ZELVANE_SKIP_FUZZ:-0}" != 1 ]; then
  ZELVANE_FUZZ_SECONDS=${ZELVANE_FUZZ_SECONDS:-45} ./scripts/fuzz.sh
fi
