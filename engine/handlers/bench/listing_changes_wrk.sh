#!/usr/bin/env bash
# The desktop's listing of a 5,000-photo project while the project commits as a scan does
# (commit_loop.py changes the next photo's rating COMMIT_RATE times a second, 35 unless
# set: a scan commits 28-38 times a second), at CLIENTS clients (10 unless set), asked two
# ways on a Release engine:
#   full     the whole listing with the desktop's includes, as every ask was answered before;
#   changes  what changed since the client's own last reply (filter[changed_since]), each
#            wrk connection handing back the version of the reply it got last, as the
#            desktop does while its project scans.
# Each row is paired in the same run with nginx sending the same bytes from a file on the
# same CPUs: the full listing's, and for the changes a reply of one commit's changes taken
# in the middle of the run. Printed: p50, p99, requests a second, the engine's CPU time a
# request (the commits' handling included), the size of the replies, and nginx's figures.
#   engine/handlers/bench/listing_changes_wrk.sh ENGINE_BINARY [SECONDS] [ENGINE_CPUS] [WRK_CPUS]
# e.g. listing_changes_wrk.sh build/rel/engine/tavo-revera-engine 10 4-6 7-8
set -euo pipefail
engine=$(realpath "$1")
seconds=${2:-10}
engine_cpus=${3:-0-$(($(nproc) - 1))}
wrk_cpus=${4:-$engine_cpus}
clients=${CLIENTS:-10}
rate=${COMMIT_RATE:-35}
photos=${PHOTOS:-5000}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../bench/nginx_peer.sh
source "$here/../../bench/nginx_peer.sh"
# shellcheck source=../../bench/bench_engine.sh
source "$here/../../bench/bench_engine.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/listing-changes.XXXXXX")
read -r port nginx_port <<<"$(free_ports 2)"
trap cleanup EXIT
start
stop
# The projects' folder is not the photos': the ratings' sidecars are written outside what
# the engine watches, so the commits never start a scan (one would remove the photos, whose
# files are not there).
mkdir -p "$dir/shoot/small" "$dir/shoot/wedding" "$dir/project"
python3 "$here/seed_listing_db.py" "$dir/db/data.db" "$dir/shoot" "$photos" "$dir/project" >/dev/null
start
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
nginx_cpu() {
    local total=0 p
    for p in $nginx_pid $(pgrep -P "$nginx_pid" 2>/dev/null); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
    echo "$total"
}
ticks=$(getconf CLK_TCK)
project=22222222-2222-4222-8222-222222222222
path="/projects/$project/assets?_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject"
url="http://127.0.0.1:$port$path"
since='&filter%5Bchanged_since%5D='

# Every wrk connection keeps the version of its last reply (one connection a thread), and
# counts the whole replies it was given. Each starts from the version of a whole reply read
# before the run, as a desktop that has listed the project once: the first whole reply of
# each client, which costs what a full listing does, is the row above.
cat >"$dir/changes.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
local version = ""
local base
whole = 0
function init(args) base, version = args[1], args[2] or "" end
function request() return wrk.format("GET", base .. version) end
function response(status, headers, body)
    -- A whole reply names its version last; one of changes is small.
    local text = #body > 1000000 and body:sub(-200) or body
    local v = text:match('"version":"([^"]+)"')
    if v then version = v end
    if text:find('"complete":true', 1, true) then whole = whole + 1 end
end
function done(summary, latency, requests)
    local n = 0
    for _, thread in ipairs(threads) do n = n + thread:get("whole") end
    io.write(string.format("whole replies: %d\n", n))
end
EOF

# The photos the commits change in turn: every tenth of the project's.
mapfile -t commit_assets < <(curl -sf "http://127.0.0.1:$port/projects/$project/assets" |
    python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; print("\n".join(a["id"] for a in d[::10]))')
COMMIT_RATE=$rate taskset -c "$wrk_cpus" python3 "$here/commit_loop.py" "$port" "$project" \
    "${commit_assets[@]}" >"$dir/commits" &
writer=$!
# Nothing is timed unless the changes merge into the full listing while the project commits.
python3 "$here/merge_check.py" "$url" "$writer" 5

# The bytes nginx sends beside each: the full listing, and one commit's changes.
mkdir -p "$dir/www"
curl -sf -o "$dir/www/full" "$url"
version_of() { python3 -c 'import json, sys; print(json.load(sys.stdin)["meta"]["version"])'; }
version=$(curl -sf "$url$since" | version_of)
version=$(curl -sf "$url$since$version" | version_of)
sleep "$(echo "1.5 / $rate" | bc -l)"
curl -sf -o "$dir/www/changes" "$url$since$version"
start_nginx_peer "$dir" "$dir/www" "$nginx_port" "$engine_cpus" application/vnd.api+json
for body in full changes; do check_nginx_peer "/$body" "$dir/www/$body"; done
python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print("a reply of changes beside nginx: %d photos, %d included, meta %s" % (len(d["data"]), len(d["included"]), sorted(d["meta"])))' \
    "$dir/www/changes"

threads=$clients
printf '%-8s %-7s %9s %9s %9s %11s %12s | %9s %9s %11s %8s %8s\n' ask clients p50 p99 req/s \
    cpu_ms/req reply_bytes ngx_p50 ngx_p99 ngx_cpu_ms time_x cpu_x
for variant in full changes; do
    c0=$(cpu)
    if [[ $variant == full ]]; then
        out=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --timeout 30s --latency "$url")
    else
        out=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --timeout 30s --latency \
            -s "$dir/changes.lua" "$url" -- "$path$since" \
            "$(curl -sf "$url$since" | version_of)")
    fi
    c1=$(cpu)
    if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
        echo "the engine failed asks of the $variant listing:" >&2
        echo "$out" >&2
        exit 1
    fi
    [[ $variant == changes ]] && whole=$(awk '/whole replies:/ {print $0}' <<<"$out")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    engine_ms=$(echo "($c1 - $c0) * 1000 / $ticks / $n" | bc -l)
    g0=$(nginx_cpu)
    ngx=$(taskset -c "$wrk_cpus" wrk -t$threads -c$clients -d${seconds}s --timeout 30s --latency \
        "http://127.0.0.1:$nginx_port/$variant")
    g1=$(nginx_cpu)
    m=$(awk '/requests in/ {print $1}' <<<"$ngx")
    ngx_ms=$(echo "($g1 - $g0) * 1000 / $ticks / $m" | bc -l)
    e_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    n_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$ngx")
    printf '%-8s %-7s %9s %9s %9s %11.3f %12s | %9s %9s %11.3f %8.2f %8.2f\n' "$variant" \
        "$clients" "$(awk '$1 == "50%" {print $2}' <<<"$out")" \
        "$(awk '$1 == "99%" {print $2}' <<<"$out")" "$e_rps" "$engine_ms" \
        "$(wc -c <"$dir/www/$variant")" \
        "$(awk '$1 == "50%" {print $2}' <<<"$ngx")" "$(awk '$1 == "99%" {print $2}' <<<"$ngx")" \
        "$ngx_ms" "$(echo "$n_rps / $e_rps" | bc -l)" \
        "$(echo "if ($ngx_ms > 0) $engine_ms / $ngx_ms else 0" | bc -l)"
done
kill -TERM "$writer"
wait "$writer" || true
writer=
# The figures hold only for a project that kept its photos throughout.
listed=$(curl -sf "$url" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["data"]))')
[[ $listed == "$photos" ]] || { echo "the project lists $listed photos, not $photos" >&2; exit 1; }
printf 'commits: %s (%s a second); the asks of changes got %s\n' \
    "$(awk '{print $1}' "$dir/commits")" "$(awk '{print $2}' "$dir/commits")" "$whole"
