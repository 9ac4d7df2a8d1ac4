#!/usr/bin/env bash
# Installs everything the build, the tests and the program need. Quick when all is present.
# Needs root or sudo (for apt) and the Debian package archives, the npm registry and, when Debian's
# Python has no moto, the Python package index.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config googletest libgtest-dev libbenchmark-dev
  libimgui-dev libglfw3-dev libgl-dev libopengl-dev libfreetype-dev
  flatbuffers-compiler libflatbuffers-dev
  librust-blake3-dev b3sum
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libcxxopts-dev uuid-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev curl
  fonts-croscore openssl coreutils util-linux
  python3 python3-venv python3-boto3 python3-botocore python3-flask python3-flask-cors
  python3-werkzeug python3-xmltodict python3-cryptography python3-requests python3-yaml python3-tk
  clang-14 libclang-rt-14-dev clang-format-14 libvips-tools
  xvfb xauth imagemagick x11-apps xdotool libgl1-mesa-dri
)
FA_VERSION=6.5.2
MOTO_VERSION=5.2.1
# The one cache rule, shared with the build (cmake/Dependencies.cmake) and the cloud tests.
CACHE_DIR="${ZELVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvane}"
FA_DIR="$CACHE_DIR/fontawesome-free-$FA_VERSION"
MOTO_VENV="$CACHE_DIR/moto-venv"
# The interpreter moto must work with; ZELVANE_SETUP_PYTHON=/usr/bin/python3 tries Debian's own.
PYTHON="${ZELVANE_SETUP_PYTHON:-python3}"

say() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: ERROR: %s\n' "$*" >&2; exit 1; }

# npm fetches the icon fonts; a machine that has it from elsewhere (a nodejs that bundles it, which
# Debian's npm package conflicts with) keeps its own.
command -v npm >/dev/null || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null \
      || die "root or sudo is needed to install ${#missing[@]} Debian packages (${missing[*]}): run this as root, or install sudo"
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  say "updating the package lists (apt-get update)"
  "${SUDO[@]}" apt-get update -q \
    || die "apt-get update failed: the Debian package archives must be reachable (and root or sudo is needed)"
  say "installing ${#missing[@]} Debian packages, a few minutes on a fresh machine: ${missing[*]}"
  # One line per download and per package set up shows the progress; apt's whole output is kept
  # and its end shown when the step fails.
  mkdir -p "$CACHE_DIR"
  apt_log="$CACHE_DIR/apt-install.log"
  set +e
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" 2>&1 \
    | tee "$apt_log" | grep --line-buffered -E '^(Get:|Setting up )'
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    tail -n 25 "$apt_log" >&2
    die "apt-get install failed (apt's message above; whole output in $apt_log)"
  fi
fi

# Font Awesome icon fonts come from the npm registry; they are cached outside the source tree.
if [ ! -f "$FA_DIR/fa-solid-900.ttf" ] || [ ! -f "$FA_DIR/fa-regular-400.ttf" ] || [ ! -f "$FA_DIR/fa-brands-400.ttf" ]; then
  command -v npm >/dev/null || die "npm is needed to fetch @fortawesome/fontawesome-free@$FA_VERSION"
  say "fetching @fortawesome/fontawesome-free@$FA_VERSION with npm into $FA_DIR"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # npm's own error message goes through to the terminal.
  (cd "$tmp" && npm pack --loglevel=error "@fortawesome/fontawesome-free@$FA_VERSION" >/dev/null) \
    || die "npm pack @fortawesome/fontawesome-free@$FA_VERSION failed (npm's message above)"
  tar -xzf "$tmp"/fortawesome-fontawesome-free-"$FA_VERSION".tgz -C "$tmp" \
    || die "could not unpack the Font Awesome tarball"
  mkdir -p "$FA_DIR"
  cp "$tmp"/package/webfonts/fa-solid-900.ttf "$tmp"/package/webfonts/fa-regular-400.ttf \
     "$tmp"/package/webfonts/fa-brands-400.ttf "$FA_DIR"/ || die "Font Awesome webfonts missing in the tarball"
fi

# The cloud tests run against a local emulator, moto, started by the test fixture with the first of
# these that imports it: the virtual environment below, else python3. Debian has no moto package and
# refuses system-wide pip installs, so moto goes into a virtual environment that sees Debian's
# boto3, Flask and the rest.
has_moto() { "$1" -c 'import moto, moto.server, boto3, botocore, flask' >/dev/null 2>&1; }
if [ -x "$MOTO_VENV/bin/python3" ] && has_moto "$MOTO_VENV/bin/python3"; then
  cloud_python="$MOTO_VENV/bin/python3"
elif has_moto "$PYTHON"; then
  cloud_python="$PYTHON"
else
  say "moto is not importable by $PYTHON: installing moto[server]==$MOTO_VERSION into $MOTO_VENV"
  rm -rf "$MOTO_VENV"
  "$PYTHON" -m venv --system-site-packages "$MOTO_VENV" \
    || die "could not make a virtual environment with $PYTHON (python3-venv is needed)"
  # Without the Python package index (or moto from elsewhere) only the cloud tests cannot run: say
  # so loudly and go on, so that the build and every other test still run. The half-made virtual
  # environment goes, so the tests name python3 as the interpreter that lacks moto.
  if "$MOTO_VENV/bin/python3" -m pip install --quiet --disable-pip-version-check --retries 2 --timeout 20 \
       "moto[server]==$MOTO_VERSION" && has_moto "$MOTO_VENV/bin/python3"; then
    cloud_python="$MOTO_VENV/bin/python3"
  else
    rm -rf "$MOTO_VENV"
    cloud_python=""
    printf 'setup: WARNING: %s\n' "moto[server]==$MOTO_VERSION could not be installed with pip (pip's message above; the Python package index must be reachable, Debian has no moto package): the cloud tests will fail, saying moto is missing; everything else is set up" >&2
  fi
fi
if [ -n "$cloud_python" ]; then
  say "ok (fonts in $FA_DIR; cloud tests use $cloud_python)"
else
  say "ok but for moto (fonts in $FA_DIR; the cloud tests will fail without moto)"
fi
