#!/usr/bin/env bash
# Draws the Corvel wordmark (1859x482, transparent) into src/assets/corvel-logo.png.
# Needs ImageMagick (Debian package imagemagick) and the URW base fonts that come with it.
set -euo pipefail
cd "$(dirname "$0")/.."
CONVERT=/usr/bin/convert
FONT=$(fc-match -f '%{file}' 'URW Gothic:style=Demi' 2>/dev/null || true)
[ -f "$FONT" ] || FONT=$(fc-match -f '%{file}' 'Nimbus Sans:style=Bold')
# A ring in the accent colour around a play mark, then the word in near-white.
$CONVERT -size 1859x482 xc:none \
  -draw "fill none stroke '#7CC4F8' stroke-width 46 circle 241,241 241,71" \
  -draw "stroke none fill '#EEEEEE' polygon 196,156 196,326 336,241" \
  -font "$FONT" -pointsize 380 -fill '#EEEEEE' -kerning 4 \
  -gravity West -annotate +490+0 'Corvel' \
  -depth 8 -define png:color-type=6 src/assets/corvel-logo.png
identify src/assets/corvel-logo.png
