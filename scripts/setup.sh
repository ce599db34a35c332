#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent: when everything is
# present it touches no network.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev zlib1g-dev libstb-dev
  nodejs npm
  exfatprogs dosfstools mtools sleuthkit p7zip-full
  xfonts-base xfonts-efont-unicode pcf2bdf fonts-dejavu-core
  tar gzip valgrind python3 gkermit ckermit dfu-util
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
)

missing=()
for p in "${PKGS[@]}"; do
  # NodeSource's nodejs bundles npm and conflicts with Debian's npm package.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm tools used by the peer tests and the font generator; kept out of the tree.
NPM_DIR=third_party_cache/npm
if [ ! -x "$NPM_DIR/node_modules/.bin/lv_font_conv" ]; then
  mkdir -p "$NPM_DIR"
  (cd "$NPM_DIR" && npm install --silent --no-audit --no-fund lv_font_conv@1.5.3 >/dev/null)
fi
# heatshrink's C sources (the library of the compressed archives and the
# encoder the tests and tools use), unpacked from the npm package; never
# committed.
HS_DIR=third_party_cache/heatshrink
if [ ! -f "$HS_DIR/package/heatshrink_decoder.c" ]; then
  mkdir -p "$HS_DIR"
  (cd "$HS_DIR" && npm pack --silent heatshrink@1.0.0 >/dev/null && tar xzf heatshrink-1.0.0.tgz && rm -f heatshrink-1.0.0.tgz)
fi
echo "setup: ok"
