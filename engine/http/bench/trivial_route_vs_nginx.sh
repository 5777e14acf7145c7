#!/usr/bin/env bash
# A trivial route through the engine program side by side with nginx serving the same
# bytes from a file: wrk at 1, 10 and 100 connections against each, and the engine's CPU
# time and context switches per request (all its threads, from /proc) at each step. One run
# measures each set of cores in turn (one core, then several, say), both servers started
# afresh on that set, so every ratio it prints compares the two programs on the same cores
# with the same load tool.
#
#   engine/http/bench/trivial_route_vs_nginx.sh build/release/engine/tavo-revera-engine
#
# Environment: CORE_SETS (the sets of cores to measure in turn, each a taskset list with an
# optional nginx worker count after a colon: "3:1 4-11" is one core with one worker, then
# cores 4-11 with nginx's default workers; default "$CPUS:$NGINX_WORKERS"), CPUS (one set's
# cores, default 2-14), NGINX_WORKERS (default auto, nginx's own default: this nginx makes a
# worker for every core of the machine whatever cores it is given), WRK_CPUS (wrk's list,
# default the set's own cores; apart from the servers' cores the client's own work does not
# count against either server), SECONDS_PER_RUN (default 10), CONNECTIONS (default
# "1 10 100"), ENGINE_PORT / NGINX_PORT (defaults: free ports), ROUTE (default
# /supported-file-extensions), ROUNDS (rounds per connection count, default 2), SLICES (the
# short runs of each server a round is made of, taking turns, default 5: SECONDS_PER_RUN is
# each server's time in a round, split among them in whole seconds). The p50 figures are
# the last slice's.
# Needs wrk, curl and nginx (/usr/sbin/nginx); runs nothing as root.
set -euo pipefail

engine=${1:?usage: $0 path/to/tavo-revera-engine}
# shellcheck source=../../bench/nginx_peer.sh
source "$(dirname "$0")/../../bench/nginx_peer.sh"
seconds=${SECONDS_PER_RUN:-10}
read -r engine_port nginx_port <<<"$(free_ports 2)"
engine_port=${ENGINE_PORT:-$engine_port}
nginx_port=${NGINX_PORT:-$nginx_port}
route=${ROUTE:-/supported-file-extensions}
rounds=${ROUNDS:-2}
slices=${SLICES:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/trivial-route-XXXXXX")
engine_pid=
nginx_pid=
cleanup() {
    # Each step whatever the one before gave: a left nginx would hold the caller's output.
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT
# nginx's unprivileged workers pass through this folder to each set's files.
chmod 755 "$work"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
switches() {
    cat /proc/"$engine_pid"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'
}
# nginx's workers, as it started them on these cores, and their CPU with the master's.
nginx_workers() { pgrep -P "$nginx_pid" | wc -l; }
nginx_switches() {
    local pid
    for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do cat "/proc/$pid/status"; done |
        awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}'
}
nginx_ticks() {
    local pid sum=0
    for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do
        sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo "$sum"
}

# Stops both servers of one set; each step whatever the one before gave.
stop_servers() {
    if [[ -n $engine_pid ]]; then kill "$engine_pid" 2>/dev/null || true; wait "$engine_pid" 2>/dev/null || true; fi
    if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    engine_pid=
    nginx_pid=
}

# Starts the engine and nginx afresh on CPUS and measures every connection count there.
measure_set() {
    local cpus=$1 workers=$2 set_work=$3 wrk_cpus=${WRK_CPUS:-$1}
    mkdir -p "$set_work/data" "$set_work/www" "$set_work/nginx"
    # A home and data folder of its own, not the user's, which a window's engine may be using.
    HOME=$set_work XDG_DATA_HOME=$set_work/data/share taskset -c "$cpus" "$engine" \
        --address "127.0.0.1:$engine_port" \
        --database "$set_work/data/db.sqlite" --cover-cache-path "$set_work/data/covers" \
        --ai-thumbs-path "$set_work/data/thumbs" --edit-workspace-dir "$set_work/data/edit" \
        --models-dir "$set_work/data/models" >"$set_work/engine.log" 2>&1 &
    engine_pid=$!
    for _ in $(seq 1 200); do
        curl -sf -o "$set_work/www/body" -H 'Host: localhost' "http://127.0.0.1:$engine_port$route" &&
            break
        sleep 0.05
    done
    [[ -s $set_work/www/body ]] ||
        { echo "the engine did not answer" >&2; cat "$set_work/engine.log" >&2; exit 1; }
    cp "$set_work/www/body" "$set_work/www/${route##*/}"
    start_nginx_peer "$set_work" "$set_work/www" "$nginx_port" "$cpus" application/vnd.api+json \
        "$workers"
    check_nginx_peer "$route" "$set_work/www/body"
    echo "cores $cpus: the engine's threads $(find /proc/"$engine_pid"/task -mindepth 1 -maxdepth 1 | wc -l), nginx's workers $(nginx_workers) (worker_processes $workers), wrk on $wrk_cpus, body $(wc -c <"$set_work/www/body") bytes"

    local connections threads round slice per_slice e_n n_n e_s n_s e_cpu n_cpu e_sw n_sw e_p50 n_p50
    per_slice=$((seconds / slices > 0 ? seconds / slices : 1))  # wrk takes whole seconds
    # One wrk run against a server, its requests, seconds, CPU ticks and switches added to
    # that server's sums for the round (the variables above, which these share with this
    # function).
    wrk_run() {
        local port=$1 out=$2 c0 c1 s0 s1
        shift 2
        c0=$("$@" ticks)
        s0=$("$@" switches)
        taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${per_slice}s" --latency \
            -H 'Host: localhost' "http://127.0.0.1:$port$route" >"$out"
        c1=$("$@" ticks)
        s1=$("$@" switches)
        echo "$((c1 - c0)) $((s1 - s0)) $(awk '/requests in/ {sub(/s,$/, "", $4); print $1, $4}' "$out")"
    }
    engine_of() { if [[ $1 == ticks ]]; then cpu_ticks; else switches; fi; }
    nginx_of() { if [[ $1 == ticks ]]; then nginx_ticks; else nginx_switches; fi; }
    add_run() {  # SERVER "ticks switches requests seconds"
        local dc ds dn dt
        read -r dc ds dn dt <<<"$2"
        if [[ $1 == engine ]]; then
            e_cpu=$((e_cpu + dc)); e_sw=$((e_sw + ds)); e_n=$((e_n + dn))
            e_s=$(awk -v a="$e_s" -v b="$dt" 'BEGIN {print a + b}')
        else
            n_cpu=$((n_cpu + dc)); n_sw=$((n_sw + ds)); n_n=$((n_n + dn))
            n_s=$(awk -v a="$n_s" -v b="$dt" 'BEGIN {print a + b}')
        fi
    }
    engine_run() { add_run engine "$(wrk_run "$engine_port" "$set_work/engine.wrk" engine_of)"; }
    nginx_run() { add_run nginx "$(wrk_run "$nginx_port" "$set_work/nginx.wrk" nginx_of)"; }
    for connections in ${CONNECTIONS:-1 10 100}; do
        threads=$((connections < 4 ? connections : 4))
        for round in $(seq 1 "$rounds"); do
            e_n=0 n_n=0 e_s=0 n_s=0 e_cpu=0 n_cpu=0 e_sw=0 n_sw=0
            # A round is SLICES short runs of each server in turn (ABAB...), each round after
            # the first beginning with the other one, so that a machine whose other load
            # rises or falls through a round weighs on both servers alike.
            for slice in $(seq 1 "$slices"); do
                if (((round + slice) % 2 == 0)); then
                    engine_run
                    nginx_run
                else
                    nginx_run
                    engine_run
                fi
            done
            e_p50=$(awk '$1 == "50%" {print $2}' "$set_work/engine.wrk")
            n_p50=$(awk '$1 == "50%" {print $2}' "$set_work/nginx.wrk")
            awk -v cores="$cpus:$workers" -v c="$connections" -v r="$round" -v n="$e_n" -v es="$e_s" \
                -v dc="$e_cpu" -v t="$ticks" -v ds="$e_sw" -v m="$n_n" -v ns="$n_s" -v dg="$n_cpu" \
                -v dh="$n_sw" -v ep="$e_p50" -v np="$n_p50" 'BEGIN {
                er = n / es; nr = m / ns
                printf "cores %-9s c=%-3d round %d  engine %9.0f req/s p50 %-8s %6.1f us CPU %5.2f switches/request  nginx %9.0f req/s p50 %-8s %6.1f us CPU %5.2f switches/request  time ratio %.2fx\n",
                    cores, c, r, er, ep, dc / t * 1e6 / n, ds / n, nr, np, dg / t * 1e6 / m, dh / m, nr / er
            }' | tee -a "$work/rounds"
        done
    done
    stop_servers
}

set_number=0
for core_set in ${CORE_SETS:-${CPUS:-2-14}:${NGINX_WORKERS:-auto}}; do
    set_number=$((set_number + 1))
    cpus=${core_set%%:*}
    workers=${core_set#*:}
    [[ $core_set == *:* && -n $workers ]] || workers=${NGINX_WORKERS:-auto}
    measure_set "$cpus" "$workers" "$work/set-$set_number"
done

# Each set's (its cores and nginx's workers) and connection count's rounds in one line: the range of the time ratios and
# their median, the figure to compare.
echo "time ratios (the engine's time over nginx's), per set of cores and connections:"
awk '{ key = $2 " " $3; sub(/x$/, "", $NF); r[key] = r[key] " " $NF; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
END {
    for (i = 1; i <= n; ++i) {
        k = split(substr(r[order[i]], 2), v, " ")
        for (a = 1; a <= k; ++a) for (b = a + 1; b <= k; ++b) if (v[b] + 0 < v[a] + 0) { t = v[a]; v[a] = v[b]; v[b] = t }
        median = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
        printf "cores %s: %d rounds, %.2f-%.2fx, median %.2fx\n", order[i], k, v[1], v[k], median
    }
}' "$work/rounds"
