#!/usr/bin/env bash
# Renders the app icon's PNG sizes from its SVG (needs rsvg-convert, package librsvg2-bin).
# The PNGs are committed, so building and packaging need no renderer; run this after
# changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../assets/icons"
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" com.zephyrin.vantrel.svg -o "vantrel-$size.png"
done
