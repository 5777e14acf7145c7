#!/usr/bin/env bash
# Latency and throughput of GET /projects/{id}/assets on a Release engine over a database of
# 15,100 photos: a 100-photo project listed plainly and with the desktop's includes, by
# `wrk` at 1, 2, 4, 8 and 10 clients (CLIENTS overrides the list), with the engine's CPU
# time, context switches and page faults per request read from /proc; then, paired with
# each, nginx sending the same bytes from a file on the same CPUs, its CPU time per request
# (all its processes) and the ratios of the engine's time and CPU to nginx's.
#   engine/handlers/bench/listing_wrk.sh ENGINE_BINARY [SECONDS] [ENGINE_CPUS] [WRK_CPUS]
# e.g. listing_wrk.sh build/release/engine/tavo-revera-engine 10 2-9 10-14
# Then the desktop's listing again while the same project commits back to back, as during
# its scan (commit_loop.py changes a photo's rating through the engine, one commit after
# another, from the wrk CPUs): nearly every listing then misses its kept reply. Its clients
# are COMMIT_CLIENTS (10); COMMIT_RATE paces the commits (commits a second; unset: back to
# back); the commits a second are printed beside it.
# Without /usr/sbin/nginx the nginx columns are left out.
set -euo pipefail
engine=$(realpath "$1")
seconds=${2:-10}
engine_cpus=${3:-0-$(($(nproc) - 1))}
wrk_cpus=${4:-$engine_cpus}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../bench/nginx_peer.sh
source "$here/../../bench/nginx_peer.sh"
# shellcheck source=../../bench/bench_engine.sh
source "$here/../../bench/bench_engine.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/listing-wrk.XXXXXX")
read -r port nginx_port <<<"$(free_ports 2)"
clients_list=${CLIENTS:-1 2 4 8 10}
trap cleanup EXIT
# The first start creates the database; the photos go in while the engine is stopped.
start
stop
# The photos' folders exist so that the commits below can write the ratings' sidecars.
mkdir -p "$dir/shoot/small" "$dir/shoot/wedding"
python3 "$here/seed_listing_db.py" "$dir/db/data.db" "$dir/shoot" >/dev/null
start
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
faults() { awk '{print $10}' "/proc/$pid/stat"; }
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
project=11111111-1111-4111-8111-111111111111
desktop_query='?_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject'

# nginx serves each listing's bytes as a file, from the same CPUs as the engine.
have_nginx=
if [[ -x /usr/sbin/nginx ]]; then
    mkdir -p "$dir/www" "$dir/nginx"
    curl -sf -o "$dir/www/plain" "http://127.0.0.1:$port/projects/$project/assets"
    curl -sf -o "$dir/www/desktop" "http://127.0.0.1:$port/projects/$project/assets$desktop_query"
    start_nginx_peer "$dir" "$dir/www" "$nginx_port" "$engine_cpus" application/vnd.api+json
    for body in plain desktop; do check_nginx_peer "/$body" "$dir/www/$body"; done
    have_nginx=1
    echo "bodies: plain $(wc -c <"$dir/www/plain") bytes, desktop $(wc -c <"$dir/www/desktop") bytes"
fi
# nginx's master and workers together.
nginx_cpu() {
    local total=0 p
    for p in $nginx_pid $(pgrep -P "$nginx_pid" 2>/dev/null); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
    echo "$total"
}
ticks=$(getconf CLK_TCK)

printf '%-7s %-7s %9s %9s %9s %11s %9s %11s' listing clients p50 p99 req/s cpu_ms/req cs/req faults/req
[[ -n $have_nginx ]] && printf ' | %9s %9s %11s %8s %8s' ngx_p50 ngx_p99 ngx_cpu_ms time_x cpu_x
printf '\n'
commit_asset=$(curl -sf "http://127.0.0.1:$port/projects/$project/assets" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"][0]["id"])')
for variant in plain desktop committing; do
    query=
    [[ $variant != plain ]] && query=$desktop_query
    url="http://127.0.0.1:$port/projects/$project/assets$query"
    list=$clients_list
    [[ $variant == committing ]] && list=${COMMIT_CLIENTS:-10}
    for clients in $list; do
        if [[ $variant == committing ]]; then
            taskset -c "$wrk_cpus" python3 "$here/commit_loop.py" "$port" "$project" \
                "$commit_asset" >"$dir/commits" &
            writer=$!
        fi
        threads=$((clients < 4 ? clients : 4))
        c0=$(cpu) s0=$(switches) f0=$(faults)
        out=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --latency "$url")
        c1=$(cpu) s1=$(switches) f1=$(faults)
        if [[ -n $writer ]]; then
            kill -TERM "$writer"
            wait "$writer" || true
            writer=
        fi
        n=$(awk '/requests in/ {print $1}' <<<"$out")
        engine_ms=$(echo "($c1 - $c0) * 1000 / $ticks / $n" | bc -l)
        printf '%-7s %-7s %9s %9s %9s %11.3f %9.1f %11.1f' "$variant" "$clients" \
            "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
            "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$engine_ms" \
            "$(echo "($s1 - $s0) / $n" | bc -l)" "$(echo "($f1 - $f0) / $n" | bc -l)"
        if [[ -n $have_nginx ]]; then
            g0=$(nginx_cpu)
            file=$variant
            [[ $variant == committing ]] && file=desktop
            ngx=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --latency \
                "http://127.0.0.1:$nginx_port/$file")
            g1=$(nginx_cpu)
            m=$(awk '/requests in/ {print $1}' <<<"$ngx")
            ngx_ms=$(echo "($g1 - $g0) * 1000 / $ticks / $m" | bc -l)
            e_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
            n_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$ngx")
            printf ' | %9s %9s %11.3f %8.2f %8.2f' \
                "$(awk '$1 == "50%" {print $2}' <<<"$ngx")" "$(awk '$1 == "99%" {print $2}' <<<"$ngx")" \
                "$ngx_ms" "$(echo "$n_rps / $e_rps" | bc -l)" \
                "$(echo "if ($ngx_ms > 0) $engine_ms / $ngx_ms else 0" | bc -l)"
        fi
        [[ $variant == committing ]] &&
            printf ' | commits %s (%s/s), cpu_ms/req counts their handling too' \
                "$(awk '{print $1}' "$dir/commits")" "$(awk '{print $2}' "$dir/commits")"
        printf '\n'
    done
done
