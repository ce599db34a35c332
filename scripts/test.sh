#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# ASan+UBSan build, and the libFuzzer targets for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

scripts/setup.sh

# The chip build: every firmware source for the Cortex-M33, one relocatable
# image whose only needs are the FreeRTOS kernel and the C library (checked by
# the build), and no header of the virtual board anywhere in it.
cmake -S . -B build-chip -G Ninja --toolchain cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-chip -j "$JOBS"
if ninja -C build-chip -t deps | grep -E '/targets/host/|/tests/'; then
  echo "chip build: the firmware includes the virtual board's headers (above)" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build --output-on-failure -j "$JOBS"

if [ "${VANTREL_SKIP_SANITIZERS:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$JOBS" -LE "fuzz|peer|sweep"

  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_all
  ctest --test-dir build-fuzz --output-on-failure -j "$JOBS" -L fuzz
fi
