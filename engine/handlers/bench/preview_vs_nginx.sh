#!/usr/bin/env bash
# Warm previews as the window asks for them: a Release engine scans a folder of camera-sized
# JPEGs (6000 x 4000) with previews on, then `wrk` asks GET /projects/{id}/assets/{id}/preview
# for every photo in turn at 1 and 10 connections; paired with each run, nginx sends the same
# preview bytes from files on the same CPUs. Prints both rates, the engine's CPU time a
# request (all its threads, from /proc) and the ratio of nginx's rate to the engine's.
#
#   engine/handlers/bench/preview_vs_nginx.sh build/release/engine/tavo-revera-engine [PHOTOS]
#
# Environment: SECONDS_PER_RUN (default 10), CPUS (taskset list for the engine, nginx and wrk,
# default 2-14), ROUNDS (pairs per connection count, default 2).
# Needs wrk, curl, python3, cjpeg (libjpeg-turbo-progs) and nginx (/usr/sbin/nginx); a
# benchmark's tools only, not the product's.
set -euo pipefail

engine=$(realpath "${1:?usage: $0 path/to/tavo-revera-engine [photos]}")
# shellcheck source=../../bench/nginx_peer.sh
source "$(dirname "$0")/../../bench/nginx_peer.sh"
photos=${2:-40}
seconds=${SECONDS_PER_RUN:-10}
cpus=${CPUS:-2-14}
rounds=${ROUNDS:-2}
for tool in wrk curl python3 cjpeg /usr/sbin/nginx; do
    command -v "$tool" >/dev/null || { echo "preview_vs_nginx.sh: $tool is missing" >&2; exit 1; }
done
read -r engine_port nginx_port <<<"$(free_ports 2)"

work=$(mktemp -d "${TMPDIR:-/tmp}/preview-bench-XXXXXX")
engine_pid=
nginx_pid=
cleanup() {
    # Each step whatever the one before gave: a left nginx would hold the caller's output.
    if [[ -n $engine_pid ]]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
    if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/www" "$work/nginx" "$work/shoot"

# One picture of soft gradients with some grain, encoded as a camera would, in every file.
python3 - "$work/photo.ppm" <<'EOF'
import random, sys
w, h = 6000, 4000
random.seed(7)
rows = []
for band in range(16):
    row = bytearray()
    for x in range(w):
        g = random.randrange(24)
        row += bytes(((110 + x * 90 // w + g) % 256, (90 + band * 8 + g) % 256, (140 - x * 60 // w + g) % 256))
    rows.append(bytes(row))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h))
    for y in range(h):
        f.write(rows[(y * 16) // h])
EOF
cjpeg -quality 90 "$work/photo.ppm" >"$work/photo.jpg"
rm "$work/photo.ppm"
for n in $(seq -w 1 "$photos"); do cp "$work/photo.jpg" "$work/shoot/IMG_$n.JPG"; done

# A home and data folder of its own, not the user's, which a window's engine may be using.
HOME=$work XDG_DATA_HOME=$work/data/share taskset -c "$cpus" "$engine" \
    --address "127.0.0.1:$engine_port" \
    --database "$work/data/db.sqlite" --cover-cache-path "$work/data/covers" \
    --ai-thumbs-path "$work/data/thumbs" --edit-workspace-dir "$work/data/edit" \
    --models-dir "$work/data/models" >"$work/engine.log" 2>&1 &
engine_pid=$!
url="http://127.0.0.1:$engine_port"
for _ in $(seq 1 200); do curl -sf "$url/projects" >/dev/null && break; sleep 0.05; done

body=$(printf '{"data":{"type":"project","id":"%s","attributes":{"name":"Bench","path":"%s","generate_previews":true}}}' \
    "$(python3 -c 'import uuid; print(uuid.uuid4().hex)')" "$work/shoot")
project=$(curl -sf -X POST -H 'Content-Type: application/vnd.api+json' -d "$body" "$url/projects" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')
# The scan is complete once every bit of the complete status is set (0x16f); failed is 0x80.
for _ in $(seq 1 1200); do
    status=$(curl -sf "$url/projects/$project" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["attributes"]["status"])')
    (( (status & 0x80) == 0 )) || { echo "the scan failed" >&2; cat "$work/engine.log" >&2; exit 1; }
    (( (status & 0x16f) == 0x16f )) && break
    sleep 0.25
done
(( (status & 0x16f) == 0x16f )) || { echo "the scan did not complete" >&2; exit 1; }

# Every photo's preview once (which makes them warm), stored where nginx serves the same path.
curl -sf "$url/projects/$project/assets" |
    python3 -c 'import json, sys; print("\n".join(a["id"] for a in json.load(sys.stdin)["data"]))' \
        >"$work/assets"
: >"$work/paths"
while read -r asset; do
    path="/projects/$project/assets/$asset/preview"
    mkdir -p "$work/www${path%/preview}"
    curl -sf -o "$work/www$path" "$url$path"
    echo "$path" >>"$work/paths"
done <"$work/assets"
count=$(wc -l <"$work/paths")
(( count > 0 )) || { echo "no photo was listed" >&2; exit 1; }
echo "photos: $count, preview: $(wc -c <"$work/www$(head -1 "$work/paths")") bytes"

# wrk asks for the photos in turn, as a viewer stepping through the shoot.
{
    echo 'local paths = {'
    sed 's/.*/  "&",/' "$work/paths"
    echo '}'
    echo 'local n = 0'
    echo 'request = function() n = n % #paths + 1; return wrk.format("GET", paths[n]) end'
} >"$work/rotate.lua"

start_nginx_peer "$work" "$work/www" "$nginx_port" "$cpus" image/jpeg
check_nginx_peer "$(head -1 "$work/paths")" "$work/www$(head -1 "$work/paths")"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
for connections in 1 10; do
    threads=$((connections < 4 ? connections : 4))
    for round in $(seq 1 "$rounds"); do
        c0=$(cpu_ticks)
        taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
            -s "$work/rotate.lua" "$url" >"$work/engine.wrk"
        c1=$(cpu_ticks)
        taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
            -s "$work/rotate.lua" "http://127.0.0.1:$nginx_port" >"$work/nginx.wrk"
        if grep -q "Non-2xx" "$work/engine.wrk" "$work/nginx.wrk"; then
            echo "a request failed:" >&2; cat "$work/engine.wrk" "$work/nginx.wrk" >&2; exit 1
        fi
        n=$(awk '/requests in/ {print $1}' "$work/engine.wrk")
        awk -v c="$connections" -v r="$round" -v n="$n" -v dc=$((c1 - c0)) -v t="$ticks" \
            -v er="$(awk '/Requests\/sec/ {print $2}' "$work/engine.wrk")" \
            -v nr="$(awk '/Requests\/sec/ {print $2}' "$work/nginx.wrk")" \
            -v ep="$(awk '$1 == "50%" {print $2}' "$work/engine.wrk")" \
            -v np="$(awk '$1 == "50%" {print $2}' "$work/nginx.wrk")" 'BEGIN {
            printf "c=%-3d round %d  engine %8.0f previews/s p50 %-8s %7.1f us CPU a request  nginx %8.0f previews/s p50 %-8s  time ratio %.2fx\n",
                c, r, er, ep, dc / t * 1e6 / n, nr, np, nr / er
        }'
    done
done
