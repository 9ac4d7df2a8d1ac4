#!/usr/bin/env bash
# Runs chosen tests of a built tree again and again while every core is kept busy by other work,
# to show that they wait for events and never for durations. Not part of the test command.
#   [REPEAT_JOBS=N] scripts/repeat_under_load.sh BUILD_DIR TIMES REGEX...
# e.g. scripts/repeat_under_load.sh build/asan 10 'KilledAtAnyMoment' '^gui_' 'LogUpload'
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1 times=$2
shift 2
regex=$(IFS='|'; echo "$*")
burners=()
cleanup() { [ ${#burners[@]} -eq 0 ] || kill "${burners[@]}" 2>/dev/null || true; }
trap cleanup EXIT INT TERM
for _ in $(seq "$(nproc)"); do
  nice -n 0 sh -c 'while :; do :; done' &
  burners+=($!)
done
failed=0
for i in $(seq "$times"); do
  if ctest --test-dir "$dir" -R "$regex" -j "${REPEAT_JOBS:-1}" --output-on-failure --timeout 1800 >"$dir/repeat-$i.log" 2>&1; then
    echo "run $i: $(grep -E 'tests passed' "$dir/repeat-$i.log")"
  else
    echo "run $i: FAILED (see $dir/repeat-$i.log)"
    failed=$((failed + 1))
  fi
done
echo "$((times - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
