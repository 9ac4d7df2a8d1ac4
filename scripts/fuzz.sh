#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# writes their seed corpora with the project's own writers and runs every target side by side for
# a bounded time. Any crash, hang, sanitizer report or allocation over the limit fails the run; the
# input that caused it is kept under build/fuzz/artifacts/<target>/ (copy it to
# fuzz/regressions/<target>/ once mended, and it runs in the normal build from then on).
#   ZELVANE_FUZZ_SECONDS  time per target (default 60)
#   ZELVANE_FUZZ_JOBS     targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZELVANE_FUZZ_SECONDS:-60}
jobs=${ZELVANE_FUZZ_JOBS:-$(nproc)}
dir=build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DZELVANE_WERROR=ON -DZELVANE_FUZZ=ON \
  -DZELVANE_BUILD_TESTS=OFF -DZELVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

rm -rf "$dir/seeds" "$dir/corpus" "$dir/artifacts" "$dir/logs"
"$dir/fuzz/zel_fuzz_seeds" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/logs"

run_one() {
  local target=$1 dir=$2 seconds=$3
  local name=${target#fuzz_}
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  local seeds=()
  [ -d "$dir/seeds/$name" ] && seeds+=("$dir/seeds/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name/" \
      "$dir/corpus/$name" "${seeds[@]}" >"$dir/logs/$name.log" 2>&1; then
    printf 'fuzz: %-16s ok (%s)\n' "$name" "$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/logs/$name.log" | grep -o '[0-9]*$') runs"
  else
    printf 'fuzz: %-16s FAILED, see %s\n' "$name" "$dir/logs/$name.log"
    tail -n 40 "$dir/logs/$name.log"
    return 1
  fi
}
export -f run_one

targets=$(cd "$dir/fuzz" && ls fuzz_* | sort)
echo "fuzz: $(echo "$targets" | wc -w) targets, ${seconds}s each, $jobs at a time"
if echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$seconds"; then
  echo "fuzz: all targets ran clean"
else
  echo "fuzz: a target failed" >&2
  exit 1
fi
