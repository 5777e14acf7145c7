#!/usr/bin/env bash
# Runs every fuzz target with libFuzzer for a time budget each (default 60 seconds) over a
# copy of its committed corpus, and prints the executions and coverage each reached.
#   scripts/fuzz.sh [seconds] [name-filter]
# A crash, leak or timeout stops that target: its reproducer is printed and kept under
# build/fuzz/runs/<target>/, and the script exits non-zero once all targets have run.
# Replay a reproducer with the ordinary tests' build: build/test/<dir>/<target> <file>.
set -euo pipefail

seconds="${1:-60}"
filter="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
jobs="${TAVO_FUZZ_JOBS:-2}"

# Debian 12's clang 16 with its runtime libraries carries libFuzzer and the sanitizers;
# libomp links the libraries that ask for OpenMP.
packages=(clang-16 libclang-rt-16-dev libomp-16-dev)
if ! command -v clang++-16 >/dev/null || ! dpkg -s "${packages[@]:1}" >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y --no-install-recommends "${packages[@]}"
fi

flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags="$flags -fno-sanitize-recover=undefined"
# The build type's own flags are emptied so that -O1 holds and assertions stay on.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO= \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DTAVO_SANITIZE=OFF -DTAVO_BUILD_TESTS=ON -DTAVO_BUILD_BENCHES=OFF >/dev/null

mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' |
    grep -v '^cmake_' | sort -u | grep -e "$filter")
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz target matches '$filter'" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Each target's corpus folder, as ctest replays it: "<binary> -runs=0 <corpus>".
declare -A corpus
while IFS=$'\t' read -r bin folder; do corpus[$bin]="$folder"; done < <(
    ctest --test-dir "$build" --show-only=json-v1 -R '_fuzz_corpus$' | python3 -c '
import json, os, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command")
    if cmd: print(os.path.basename(cmd[0]) + "\t" + cmd[-1])')

# Reports name functions and lines: any LLVM symbolizer reads clang 16's debug information.
symbolizer="$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"

failed=()
summary=()
for target in "${targets[@]}"; do
    bin="$(find "$build" -type f -name "$target" -perm -u+x | head -n1)"
    runs="$build/runs/$target"
    rm -rf "$runs" && mkdir -p "$runs/corpus"
    [ -n "${corpus[$target]:-}" ] && cp -r "${corpus[$target]}/." "$runs/corpus/"
    echo "== $target: ${seconds}s"
    set +e
    (cd "$runs" && "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$runs/" corpus) >"$runs/log" 2>&1
    rc=$?
    set -e
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/log" | tail -n1)"
    cov="$(grep -o 'cov: [0-9]*' "$runs/log" | tail -n1 | cut -d' ' -f2)"
    ft="$(grep -o 'ft: [0-9]*' "$runs/log" | tail -n1 | cut -d' ' -f2)"
    summary+=("$(printf '%-40s executions %-12s coverage %-6s features %s' "$target" \
        "${execs:-?}" "${cov:-?}" "${ft:-?}")")
    if [ "$rc" -ne 0 ]; then
        failed+=("$target")
        echo "!! $target failed (exit $rc); its report:"
        grep -E 'ERROR|runtime error|SUMMARY|Test unit written|Base64' "$runs/log" || tail -n 30 "$runs/log"
        for crash in "$runs"/crash-* "$runs"/leak-* "$runs"/timeout-* "$runs"/oom-*; do
            [ -f "$crash" ] && echo "   reproducer: $crash ($(stat -c %s "$crash") bytes)"
        done
    fi
done

echo
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed: ${failed[*]}"
    exit 1
fi
