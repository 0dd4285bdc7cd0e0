#!/usr/bin/env bash
# End-to-end benchmark: trellicast-cli and a reference publisher of stock
# GStreamer elements, each streaming a moving virtual screen and a tone to the
# local WHIP ingest; prints one table with the ratios ours/reference and which
# goals are met. Not part of the tests. Needs Xvfb, pulseaudio, gst-launch-1.0
# and Debian's python3-gi / python3-aiortc.
# Latency: bench/stamp_source (built here) draws the time on the screen and the
# ingest reads it back from every decoded picture.
# Usage: bench/e2e.sh [--full] [--duration S] [--presets p540,p1080,...] [--repeat N] [--logs DIR]
#   --repeat N: N runs of each, ours and the reference taking turns; medians printed.
#   default: all four presets, 15 s each (about 4 minutes);
#   --full: 30 s each (about 6 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
args=()
duration=15
presets=p540,p1080,p1296,p2160
while [[ $# -gt 0 ]]; do
  case "$1" in
    --full) duration=30 ;;
    --duration) duration=$2; shift ;;
    --presets) presets=$2; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_BENCH=ON -DTC_BUILD_SHELL=OFF >/dev/null
cmake --build "$BUILD_DIR" --target trellicast-cli stamp_source -j 2 >/dev/null
exec /usr/bin/python3 bench/e2e.py --cli "$BUILD_DIR/src/cli/trellicast-cli" \
  --stamp-source "$BUILD_DIR/bench/stamp_source" --duration "$duration" \
  --presets "$presets" "${args[@]}"
