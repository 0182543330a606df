#!/usr/bin/env bash
# Regenerates the committed binary assets from their sources:
#   tessaly-mark.svg          -> tessaly-mark-256.png, tessaly-mark.ico
#   JIANYING_BRIDGE_INSTALL.html -> JIANYING_BRIDGE_INSTALL.pdf
# Needs (Debian): librsvg2-bin icoutils weasyprint fonts-noto-cjk
# Optional for checking: poppler-utils (pdffonts, pdftoppm)
set -euo pipefail
cd "$(dirname "$0")"

for tool in rsvg-convert icotool weasyprint; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install librsvg2-bin icoutils weasyprint fonts-noto-cjk)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Icon: every size rendered straight from the SVG (no downscaling of a big bitmap).
sizes="16 24 32 48 64 128 256"
for s in $sizes; do
  rsvg-convert -w "$s" -h "$s" tessaly-mark.svg -o "$tmp/mark-$s.png"
done
cp "$tmp/mark-256.png" tessaly-mark-256.png
# 16..128 stored as 32-bit BMP entries, 256 stored PNG-compressed.
icotool -c -o tessaly-mark.ico \
  "$tmp/mark-16.png" "$tmp/mark-24.png" "$tmp/mark-32.png" "$tmp/mark-48.png" \
  "$tmp/mark-64.png" "$tmp/mark-128.png" -r "$tmp/mark-256.png"

# Installation guide (A4, CJK fonts embedded as subsets).
weasyprint JIANYING_BRIDGE_INSTALL.html JIANYING_BRIDGE_INSTALL.pdf

if command -v pdfinfo >/dev/null; then
  pdfinfo JIANYING_BRIDGE_INSTALL.pdf | grep -E '^(Pages|Page size)'
  pdffonts JIANYING_BRIDGE_INSTALL.pdf
fi
icotool -l tessaly-mark.ico
