#!/usr/bin/env bash
# The peer a photographer would otherwise script for a shoot: exiftool reads every photo's
# metadata, then vipsthumbnail makes a 1024-pixel thumbnail of every JPEG (libvips shrinks
# a JPEG while decoding it, as the scan's one decode does), one process a core. Prints the
# wall time, the CPU time a photo of both steps together (every process they start) and the
# largest resident set of any one of them, to set beside project_scan_bench on the same
# shoot in paired runs:
#   engine/bench/scan_peer_pipeline.sh SHOOT [CPUS]
# e.g. project_scan_bench --models ... --shoot /tmp/s 500 6000, then
#      engine/bench/scan_peer_pipeline.sh /tmp/s/shoot
# Needs exiftool (libimage-exiftool-perl), vipsthumbnail (libvips-tools) and GNU time
# (time); a benchmark's tools only, not the product's.
set -euo pipefail
shoot=$(realpath "$1")
cpus=${2:-$(nproc)}
for tool in exiftool vipsthumbnail /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "scan_peer_pipeline.sh: $tool is missing" >&2; exit 1; }
done
out=$(mktemp -d "${TMPDIR:-/tmp}/scan-peer.XXXXXX")
trap 'rm -rf "$out"' EXIT
photos=$(find "$shoot" -type f -iname '*.jpg' | wc -l)
[[ "$photos" -gt 0 ]] || { echo "scan_peer_pipeline.sh: no JPEG under $shoot" >&2; exit 1; }

# GNU time reports the waited-for children of the shell it runs: both steps under one.
/usr/bin/time -f '%e %U %S %M' -o "$out/time" bash -c '
    exiftool -q -json -fast -r "$1" >"$2/metadata.json"
    find "$1" -type f -iname "*.jpg" -print0 |
        xargs -0 -n 8 -P "$3" vipsthumbnail -s 1024 -o "$2/%s.jpg"
' _ "$shoot" "$out" "$cpus"
read -r wall user sys peak_kb <"$out/time"
made=$(find "$out" -name '*.jpg' | wc -l)
awk -v w="$wall" -v u="$user" -v s="$sys" -v p="$photos" -v m="$made" -v k="$peak_kb" 'BEGIN {
    printf "photos      %d (%d thumbnails)\n", p, m
    printf "seconds     %.2f\n", w
    printf "photos/s    %.1f\n", p / w
    printf "CPU s       %.1f (%.0f ms a photo)\n", u + s, (u + s) * 1000 / p
    printf "largest RSS MB %.1f (one process)\n", k / 1024
}'
