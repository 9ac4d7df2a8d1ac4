#!/usr/bin/env bash
# Installs everything the build, the tests and the program need. Quick when all is present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config googletest libbenchmark-dev
  libimgui-dev libglfw3-dev libgl-dev libopengl-dev libfreetype-dev
  flatbuffers-compiler libflatbuffers-dev
  librust-blake3-dev b3sum
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libspdlog-dev libfmt-dev libyaml-cpp-dev libcxxopts-dev uuid-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev
  fonts-croscore openssl coreutils util-linux
  xvfb xauth imagemagick x11-apps xdotool
  libvips-tools
)
FA_VERSION=6.5.2
CACHE_DIR="${ZELVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvane}"
FA_DIR="$CACHE_DIR/fontawesome-free-$FA_VERSION"

say() { printf 'setup: %s\n' "$*"; }
die() { printf 'setup: ERROR: %s\n' "$*" >&2; exit 1; }

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || die "apt-get update failed"
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || die "apt-get install failed for: ${missing[*]}"
fi

# Font Awesome icon fonts come from the npm registry; they are cached outside the source tree.
if [ ! -f "$FA_DIR/fa-solid-900.ttf" ] || [ ! -f "$FA_DIR/fa-regular-400.ttf" ] || [ ! -f "$FA_DIR/fa-brands-400.ttf" ]; then
  command -v npm >/dev/null || die "npm is needed to fetch @fortawesome/fontawesome-free@$FA_VERSION"
  say "fetching @fortawesome/fontawesome-free@$FA_VERSION"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "@fortawesome/fontawesome-free@$FA_VERSION" >/dev/null) \
    || die "npm pack @fortawesome/fontawesome-free@$FA_VERSION failed"
  tar -xzf "$tmp"/fortawesome-fontawesome-free-"$FA_VERSION".tgz -C "$tmp" \
    || die "could not unpack the Font Awesome tarball"
  mkdir -p "$FA_DIR"
  cp "$tmp"/package/webfonts/fa-solid-900.ttf "$tmp"/package/webfonts/fa-regular-400.ttf \
     "$tmp"/package/webfonts/fa-brands-400.ttf "$FA_DIR"/ || die "Font Awesome webfonts missing in the tarball"
  rm -rf "$tmp"
fi

# The cloud tests run against a local emulator (moto) started by the test fixture.
if ! python3 -c 'import moto, boto3, botocore, flask' >/dev/null 2>&1; then
  if command -v pip3 >/dev/null && pip3 install -q 'moto[server]==5.2.1' boto3 >/dev/null 2>&1; then
    say "installed moto"
  else
    die "the cloud tests need moto 5.2.1 with boto3 (python3 -m pip install 'moto[server]==5.2.1' boto3); it could not be installed"
  fi
fi
say "ok (fonts in $FA_DIR)"
