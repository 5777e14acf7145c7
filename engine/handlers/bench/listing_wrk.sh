#!/usr/bin/env bash
# Latency and throughput of GET /projects/{id}/assets on a Release engine over a database of
# 15,100 photos: a 100-photo project listed plainly and with the desktop's includes, by
# `wrk` at 1, 2, 4 and 8 clients, with the engine's CPU time, context switches and page
# faults per request read from /proc.
#   engine/handlers/bench/listing_wrk.sh ENGINE_BINARY [SECONDS] [ENGINE_CPUS] [WRK_CPUS]
# e.g. listing_wrk.sh build/release/engine/tavo-revera-engine 10 2-9 10-14
set -euo pipefail
engine=$(realpath "$1")
seconds=${2:-10}
engine_cpus=${3:-0-$(($(nproc) - 1))}
wrk_cpus=${4:-$engine_cpus}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/listing-wrk.XXXXXX)
port=$((20000 + RANDOM % 20000))
pid=
cleanup() {
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir"/{share,covers,thumbs,edit,models,db}
start() {
    HOME=$dir XDG_DATA_HOME=$dir/share taskset -c "$engine_cpus" "$engine" \
        --address 127.0.0.1:$port --database "$dir/db/data.db" --cover-cache-path "$dir/covers" \
        --ai-thumbs-path "$dir/thumbs" --edit-workspace-dir "$dir/edit" \
        --models-dir "$dir/models" >"$dir/engine.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        curl -sf "http://127.0.0.1:$port/projects" >/dev/null && return
        sleep 0.1
    done
    echo "the engine did not start; see $dir/engine.log" >&2
    exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }
# The first start creates the database; the photos go in while the engine is stopped.
start
stop
python3 "$here/seed_listing_db.py" "$dir/db/data.db" >/dev/null
start
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
faults() { awk '{print $10}' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
project=11111111-1111-4111-8111-111111111111
printf '%-6s %-7s %9s %9s %9s %11s %9s %11s\n' listing clients p50 p99 req/s cpu_ms/req cs/req faults/req
for variant in plain desktop; do
    query=
    [[ $variant == desktop ]] && query='?_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject'
    url="http://127.0.0.1:$port/projects/$project/assets$query"
    for clients in 1 2 4 8; do
        threads=$((clients < 4 ? clients : 4))
        c0=$(cpu) s0=$(switches) f0=$(faults)
        out=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --latency "$url")
        c1=$(cpu) s1=$(switches) f1=$(faults)
        n=$(awk '/requests in/ {print $1}' <<<"$out")
        printf '%-7s %-7s %9s %9s %9s %11.3f %9.1f %11.1f\n' "$variant" "$clients" \
            "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
            "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
            "$(echo "($c1 - $c0) * 1000 / $(getconf CLK_TCK) / $n" | bc -l)" \
            "$(echo "($s1 - $s0) / $n" | bc -l)" "$(echo "($f1 - $f0) / $n" | bc -l)"
    done
done
