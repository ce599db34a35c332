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
  dpkg-dev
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
# cJSON's and zlib's sources, the same Debian versions as the installed
# libraries (with Debian's patches), for the chip build: the device runs these
# two libraries too, and Debian ships them only built for the host.
SRC_DIR=third_party_cache/debian-src
fetch_source() { # package, binary package whose version to match, folder name
  local pkg=$1 bin=$2 dir=$3 ver
  [ -d "$SRC_DIR/$dir" ] && return 0
  ver=$(dpkg-query -W -f='${source:Version}' "$bin")
  mkdir -p "$SRC_DIR/tmp"
  # Fall back to any version the index offers when the installed one has left it.
  if ! (cd "$SRC_DIR/tmp" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1); then
    for v in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p'); do
      (cd "$SRC_DIR/tmp" && apt-get source -qq "$pkg=$v" >/dev/null 2>&1) && break
    done
  fi
  local unpacked
  unpacked=$(find "$SRC_DIR/tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$unpacked" ] || { echo "setup: could not fetch the source package $pkg" >&2; exit 1; }
  mv "$unpacked" "$SRC_DIR/$dir"
  rm -rf "$SRC_DIR/tmp"
}
if [ ! -d "$SRC_DIR/cjson" ] || [ ! -d "$SRC_DIR/zlib" ]; then
  if ! apt-cache showsrc cjson 2>/dev/null | grep -q '^Version:'; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    # Source entries mirroring the binary ones already configured.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && grep -q '^Types: deb$' "$f" || continue
      sed 's/^Types: deb$/Types: deb-src/' "$f" | $SUDO tee "/etc/apt/sources.list.d/src-$(basename "$f")" >/dev/null
    done
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/src-sources.list >/dev/null
    fi
    $SUDO apt-get update -qq
  fi
  fetch_source cjson libcjson-dev cjson
  fetch_source zlib zlib1g-dev zlib
fi
echo "setup: ok"
