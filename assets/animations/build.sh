#!/bin/sh
# Rebuilds the card's animations from their frames in src/ with vantrel-anim.
#   assets/animations/build.sh [path/to/vantrel-anim]
set -e
cd "$(dirname "$0")"
ANIM=${1:-../../build/bin/vantrel-anim}
"$ANIM" -o spinner_back_16x16.anim --fps 12 --format gray4 --encoding auto src/spinner_back_16x16/frame*.png
"$ANIM" -o spinner_front_8x8.anim --fps 12 --format rgb888 --encoding auto src/spinner_front_8x8/frame*.png
