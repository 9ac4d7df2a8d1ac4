#!/usr/bin/env bash
# Checks that the C++ sources match .clang-format (clang-format 14, Debian's clang-format-14).
# With --fix, reformats them in place instead. Lists every file that differs; fails when any does.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1
cf=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$cf" ] || { echo "check_format: clang-format-14 is needed (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' | grep -E '^(server|tests|bench|fuzz|resources)/')
bad=0
for f in "${files[@]}"; do
  if ((fix)); then
    "$cf" -i --style=file "$f"
  elif ! "$cf" --style=file "$f" | cmp -s - "$f"; then
    echo "check_format: $f differs from .clang-format (scripts/check_format.sh --fix reformats it)"
    bad=1
  fi
done
exit "$bad"
