#!/usr/bin/env bash
# Runs the program: installs what is missing, builds it and starts it.
#
# Without cloud settings (AWS_ENDPOINT_URL unset and ZELVANE_CLOUD not "remote") it first starts
# the local stack (scripts/local_stack.py: the local cloud with the account's buckets, tables,
# functions and identity pool, and an HTTP server of a few synthetic raw files) and points the
# program at it, with a share directory of its own under the build directory. Without a display
# it runs the window in a virtual one (Xvfb). Whatever it started is stopped when the window
# closes, on Ctrl+C and on SIGTERM or SIGHUP (a plain kill, a desktop session ending): the window
# is asked to close first, so a running job stops at a checkpoint. Should the command itself be
# killed outright, the local stack ends when it finds the command gone and Xvfb with the window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

say() { printf 'run: %s\n' "$*"; }
die() { printf 'run: ERROR: %s\n' "$*" >&2; exit 1; }

build=${ZELVANE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target zelvane zelvane_local_archive zelvane_check_collection

pids=()
program=
cleanup() {
  # The window first (its tear-down stops a job at a checkpoint), then what served it.
  if [ -n "$program" ]; then
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
# A trap runs only between commands, so the program runs in the background and the script waits
# for it: a signal ends the wait at once and the exit runs the cleanup above.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ -z "${AWS_ENDPOINT_URL:-}" ] && [ "${ZELVANE_CLOUD:-local}" != remote ]; then
  state="$build/local-stack"
  mkdir -p "$state"
  rm -f "$state/stack.env"
  # Ctrl+C goes to the window; what serves it is stopped after the window has closed.
  # The interpreter the cloud tests use: moto's virtual environment from scripts/setup.sh (same
  # cache rule), else python3.
  cache="${ZELVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvane}"
  python=python3
  [ -x "$cache/moto-venv/bin/python3" ] && python="$cache/moto-venv/bin/python3"
  (trap '' INT; exec setsid "$python" scripts/local_stack.py --build "$build" --state "$state" --parent $$) &
  pids+=($!)
  for _ in $(seq 1 1200); do
    [ -f "$state/stack.env" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || die "the local stack did not start under $python (moto 5.2.1 and boto3 are needed: scripts/setup.sh installs moto from the Python package index; or point the program at a cloud with AWS_ENDPOINT_URL or ZELVANE_CLOUD=remote)"
    sleep 0.1
  done
  [ -f "$state/stack.env" ] || die "the local stack did not come up"
  AWS_ENDPOINT_URL=$(sed -n 's/^AWS_ENDPOINT_URL=//p' "$state/stack.env")
  export AWS_ENDPOINT_URL
  export ZELVANE_SHARE="${ZELVANE_SHARE:-$PWD/$state/share}"
  # The default local backend's data directory must exist for the backend to be usable.
  mkdir -p "$ZELVANE_SHARE/engine_data"
  say "no cloud settings: using the local stack at $AWS_ENDPOINT_URL (share directory $ZELVANE_SHARE)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n - 1)); done
  # A session of its own: an X server handles Ctrl+C itself and would go before the window.
  # -terminate: it ends with its last client, the window.
  (exec setsid Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp -terminate >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
  say "no display: running under Xvfb on $DISPLAY (screenshots: DISPLAY=$DISPLAY import -window root shot.png)"
fi

status=0
"$build/server/gui/zelvane" "$@" &
program=$!
wait "$program" || status=$?
program=
exit "$status"
