#!/usr/bin/env bash
# A trivial route through the engine program side by side with nginx serving the same
# bytes from a file: wrk at 1, 10 and 100 connections against each, and the engine's CPU
# time and context switches per request (all its threads, from /proc) at each step.
#
#   engine/http/bench/trivial_route_vs_nginx.sh build/release/engine/tavo-revera-engine
#
# Environment: SECONDS_PER_RUN (default 10), CPUS (taskset list for the engine and nginx,
# default 2-14), WRK_CPUS (wrk's list, default CPUS; apart from the servers' cores the
# client's own work does not count against either server), CONNECTIONS (default "1 10 100"),
# ENGINE_PORT / NGINX_PORT (defaults: free ports),
# ROUTE (default /supported-file-extensions), ROUNDS (pairs per connection count, default 2),
# NGINX_WORKERS (default auto: a worker per core, as Debian ships it).
# Needs wrk, curl and nginx (/usr/sbin/nginx); runs nothing as root.
set -euo pipefail

engine=${1:?usage: $0 path/to/tavo-revera-engine}
# shellcheck source=../../bench/nginx_peer.sh
source "$(dirname "$0")/../../bench/nginx_peer.sh"
seconds=${SECONDS_PER_RUN:-10}
cpus=${CPUS:-2-14}
wrk_cpus=${WRK_CPUS:-$cpus}
read -r engine_port nginx_port <<<"$(free_ports 2)"
engine_port=${ENGINE_PORT:-$engine_port}
nginx_port=${NGINX_PORT:-$nginx_port}
route=${ROUTE:-/supported-file-extensions}
rounds=${ROUNDS:-2}

work=$(mktemp -d "${TMPDIR:-/tmp}/trivial-route-XXXXXX")
engine_pid=
nginx_pid=
cleanup() {
    # Each step whatever the one before gave: a left nginx would hold the caller's output.
    if [[ -n $engine_pid ]]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
    if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/www" "$work/nginx"
# A home and data folder of its own, not the user's, which a window's engine may be using.
HOME=$work XDG_DATA_HOME=$work/data/share taskset -c "$cpus" "$engine" \
    --address "127.0.0.1:$engine_port" \
    --database "$work/data/db.sqlite" --cover-cache-path "$work/data/covers" \
    --ai-thumbs-path "$work/data/thumbs" --edit-workspace-dir "$work/data/edit" \
    --models-dir "$work/data/models" >"$work/engine.log" 2>&1 &
engine_pid=$!
for _ in $(seq 1 200); do
    curl -sf -o "$work/www/body" -H 'Host: localhost' "http://127.0.0.1:$engine_port$route" &&
        break
    sleep 0.05
done
[[ -s $work/www/body ]] || { echo "the engine did not answer" >&2; cat "$work/engine.log" >&2; exit 1; }
cp "$work/www/body" "$work/www/${route##*/}"
start_nginx_peer "$work" "$work/www" "$nginx_port" "$cpus" application/vnd.api+json \
    "${NGINX_WORKERS:-auto}"
check_nginx_peer "$route" "$work/www/body"
echo "body: $(wc -c <"$work/www/body") bytes"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
switches() {
    cat /proc/"$engine_pid"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'
}
requests_of() { awk '/requests in/ {print $1}' "$1"; }
line_of() { awk '/Latency/ {l = $2} /Requests\/sec/ {r = $2} END {print "p50~avg " l ", " r " req/s"}' "$1"; }

for connections in ${CONNECTIONS:-1 10 100}; do
    threads=$((connections < 4 ? connections : 4))
    for round in $(seq 1 "$rounds"); do
        c0=$(cpu_ticks)
        s0=$(switches)
        taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
            -H 'Host: localhost' "http://127.0.0.1:$engine_port$route" >"$work/engine.wrk"
        c1=$(cpu_ticks)
        s1=$(switches)
        taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency \
            "http://127.0.0.1:$nginx_port$route" >"$work/nginx.wrk"
        n=$(requests_of "$work/engine.wrk")
        e_rps=$(awk '/Requests\/sec/ {print $2}' "$work/engine.wrk")
        n_rps=$(awk '/Requests\/sec/ {print $2}' "$work/nginx.wrk")
        e_p50=$(awk '$1 == "50%" {print $2}' "$work/engine.wrk")
        n_p50=$(awk '$1 == "50%" {print $2}' "$work/nginx.wrk")
        awk -v c="$connections" -v r="$round" -v n="$n" -v dc=$((c1 - c0)) -v t="$ticks" \
            -v ds=$((s1 - s0)) -v er="$e_rps" -v nr="$n_rps" -v ep="$e_p50" -v np="$n_p50" 'BEGIN {
            printf "c=%-3d round %d  engine %9.0f req/s p50 %-8s %6.1f us CPU %5.2f switches/request  nginx %9.0f req/s p50 %-8s  time ratio %.2fx\n",
                c, r, er, ep, dc / t * 1e6 / n, ds / n, nr, np, nr / er
        }'
    done
done
