#!/usr/bin/env bash
# Whether two builds of the engine answer the same reads the same way: both run, one after
# the other, on copies of one generated library, are sent the same GET requests, and their
# replies (status, headers, body) are compared byte for byte.
#
#   scripts/compare-replies.sh OLD_ENGINE NEW_ENGINE [PHOTOS] [SCAN_BENCH]
#
# The library: PHOTOS (40) generated JPEGs scanned by OLD_ENGINE through project_scan_bench
# (SCAN_BENCH, else build/rel/engine/project_scan_bench) with its generated models, so the
# project has previews, thumbnails, faces, scenes and groups; then the listing benches'
# two seeded projects (seed_listing_db.py, the second cut to WEDDING_PHOTOS, 2000) in the
# same database. The old build makes the library, so the new one also shows that it reads
# what the old one stored.
#
# The requests: every GET route of the route table whose answer depends only on the
# library: the projects, each project, its cover, its listing plainly, with every include
# and sorted, its highlights, its people; per photo (every photo of the scanned project,
# the first five of each seeded one) the photo with its includes, thumbnail, preview,
# metadata, faces, people, objects, animals and duplicate diagnostics; per face the face
# and its preview; the settings (duplicate detection, learn2rank), the capabilities, the
# model list, the supported extensions, the plugin state, the recent catalogs, the
# unfinished imports and an unknown path. Left out: the event stream and the web sockets
# (they never end), the folder, import and disk reads (their answers follow the machine's
# folders and free space, not the library), the token (it asks the account service).
#
# Masked before comparing, and only these: the Date header; the process's epoch in a
# listing's "version" ("<epoch>.<count>": each process draws its own, so that a version
# from another run is never taken for one of its own). Ids are not masked: both engines
# read the same database.
#
# Prints one line per request (same / DIFFERS), the differing replies' first lines of
# difference, and exits 1 when any reply differs. KEEP=1 leaves the work folder.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
photos=${3:-40}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
scan_bench=${4:-$root/build/rel/engine/project_scan_bench}
cpus=${ENGINE_CPUS:-4-14}
dir=$(mktemp -d "${TMPDIR:-/tmp}/compare-replies.XXXXXX")
pid=
cleanup() {
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    if [[ -z "${KEEP:-}" ]]; then rm -rf "$dir"; else echo "kept $dir" >&2; fi
}
trap cleanup EXIT

# A free port on the loopback, held by nothing once this returns.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start ENGINE DATA: the engine on DATA's folders (the layout the engine tests and benches
# use), answering on $port once this returns. The edit service points at a loopback port
# nothing answers on, so that neither build reaches out of the machine.
start() {
    local engine=$1 data=$2
    port=$(free_port)
    HOME=$data XDG_DATA_HOME=$data/share TAVO_AI_LOG=warn taskset -c "$cpus" "$engine" \
        --address "127.0.0.1:$port" --database "$data/db/data.db" \
        --cover-cache-path "$data/covers" --ai-thumbs-path "$data/thumbs" \
        --edit-workspace-dir "$data/edit" --models-dir "$data/models" \
        --edit-resources-base-url http://127.0.0.1:9/ >"$data/engine.log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
        curl -sf "http://127.0.0.1:$port/projects" >/dev/null && break
        kill -0 "$pid" 2>/dev/null || { echo "the engine stopped; see $data/engine.log" >&2; exit 1; }
        sleep 0.1
    done
    # Whatever the engine does on its own after a start (a check of the projects' folders)
    # ends before the reads: the project list is the same twice, a second apart.
    local before= after
    for _ in $(seq 60); do
        after=$(curl -sf "http://127.0.0.1:$port/projects")
        [[ "$after" == "$before" ]] && return
        before=$after
        sleep 1
    done
    echo "the project list kept changing; see $data/engine.log" >&2
    exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }

# ---- the library
echo "generating the library ($photos photos scanned, 2 seeded projects)" >&2
taskset -c "$cpus" "$scan_bench" --models --engine "$old" --shoot "$dir/shoot" \
    --keep-data "$dir/made" "$photos" 600 >"$dir/scan.txt" 2>&1 ||
    { cat "$dir/scan.txt" >&2; exit 1; }
library=$dir/made/engine
mkdir -p "$library"/{share,covers,thumbs,edit,models,db} "$dir/listing/small" "$dir/listing/wedding"
python3 "$root/engine/handlers/bench/seed_listing_db.py" "$library/db/data.db" "$dir/listing" \
    "${WEDDING_PHOTOS:-2000}" >/dev/null

# ---- the requests, from the library as the old build lists it
cp -a "$library" "$dir/listed"
start "$old" "$dir/listed"
base=http://127.0.0.1:$port
ids() { python3 -c 'import json, sys; d = json.load(sys.stdin)["data"]; d = d if isinstance(d, list) else [d]; print("\n".join(r["id"] for r in d[:int(sys.argv[1])]))' "$1"; }
face_ids() { python3 -c 'import json, sys; print("\n".join(r["id"] for r in json.load(sys.stdin).get("included", []) if r["type"] == "face"))'; }
includes=include=faces,eyes,mouth,looking_down,focus,main_subject,bodies
{
    echo /projects
    echo /config/duplicate-detection
    echo /config/learn2rank
    echo /capabilities
    echo /scan_models
    echo /supported-file-extensions
    echo /zivivuzev/state
    echo /edit/lrcat/recent
    echo /ingest/incomplete
    echo /no/such/route
    for project in $(curl -sf "$base/projects" | ids 1000); do
        echo "/projects/$project"
        echo "/projects/$project/cover"
        echo "/projects/$project/assets"
        echo "/projects/$project/assets?_rotated=true&$includes"
        echo "/projects/$project/assets?sort=-capture_time"
        echo "/projects/$project/highlights"
        echo "/projects/$project/people"
        listing=$(curl -sf "$base/projects/$project/assets?$includes")
        count=5
        [[ $(ids 1000 <<<"$listing" | wc -l) -le $photos ]] && count=$photos
        for asset in $(ids "$count" <<<"$listing"); do
            echo "/assets/$asset"
            echo "/assets/$asset?$includes"
            echo "/assets/$asset/thumb"
            echo "/assets/$asset/thumb?_min_size=64"
            echo "/projects/$project/assets/$asset/preview"
            echo "/assets/$asset/metadata"
            echo "/assets/$asset/faces?include=eyes,focus"
            echo "/assets/$asset/people"
            echo "/assets/$asset/objects"
            echo "/assets/$asset/animals"
            echo "/assets/$asset/duplicate-diagnostics"
        done
        for face in $(face_ids <<<"$listing" | head -n 10); do
            echo "/faces/$face"
            echo "/projects/$project/faces/$face/preview"
        done
        for person in $(curl -sf "$base/projects/$project/people" | ids 5); do
            echo "/projects/$project/people/$person"
            echo "/projects/$project/people/$person/faces"
        done
    done
} >"$dir/requests"
stop

# ---- the replies of each build, on its own copy
fetch() {
    local out=$1 n=0 path
    base=http://127.0.0.1:$port
    mkdir -p "$out"
    while read -r path; do
        n=$((n + 1))
        curl -s -D "$out/$n.head" -o "$out/$n.body" "$base$path" || echo "curl failed" >"$out/$n.head"
        # The Date header and a listing's epoch differ between any two processes.
        sed -i -E '/^[Dd]ate: /d' "$out/$n.head"
        sed -i -E 's/"version":"[0-9a-f]+\./"version":"EPOCH./g' "$out/$n.body"
    done <"$dir/requests"
}
cp -a "$library" "$dir/old"
cp -a "$library" "$dir/new"
start "$old" "$dir/old"
fetch "$dir/replies-old"
stop
start "$new" "$dir/new"
fetch "$dir/replies-new"
stop

# ---- the comparison
same=0 differ=0 n=0
while read -r path; do
    n=$((n + 1))
    status=$(head -n 1 "$dir/replies-old/$n.head" | tr -d '\r')
    if cmp -s "$dir/replies-old/$n.head" "$dir/replies-new/$n.head" &&
        cmp -s "$dir/replies-old/$n.body" "$dir/replies-new/$n.body"; then
        same=$((same + 1))
        printf 'same     %-40s %s (%s bytes)\n' "$status" "$path" "$(wc -c <"$dir/replies-old/$n.body")"
    else
        differ=$((differ + 1))
        printf 'DIFFERS  %-40s %s\n' "$status" "$path"
        diff <(tr -d '\r' <"$dir/replies-old/$n.head") <(tr -d '\r' <"$dir/replies-new/$n.head") |
            sed 's/^/    head /' | head -n 6 || true
        if ! cmp -s "$dir/replies-old/$n.body" "$dir/replies-new/$n.body"; then
            cmp "$dir/replies-old/$n.body" "$dir/replies-new/$n.body" 2>&1 | sed 's/^/    body /' || true
        fi
    fi
done <"$dir/requests"
echo "$same replies the same, $differ differ, of $n requests"
[[ $differ -eq 0 ]]
