#!/usr/bin/env bash
# Builds every fuzz target with clang 19's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build/test, the build the tests use too:
# scripts/configure-test.sh), runs each for a time budget over a copy of its committed
# corpus, and prints the executions and coverage each reached.
#   scripts/fuzz.sh [seconds] [name-regex]     (default: 60 seconds each, every target)
# `scripts/fuzz.sh 5` is a quick pass over every target; `scripts/fuzz.sh 600` is the long
# run. With TAVO_FUZZ_RUNS=N each target instead tries exactly N inputs from a fixed seed,
# so the same code gives the same run on any machine (the test command uses this).
# TAVO_FUZZ_JOBS targets run side by side and the build uses as many jobs (default: the
# number of cores).
# A crash, leak or timeout stops that target: its report and reproducer are printed, the
# reproducer is kept under build/test/fuzz-runs/<target>/, and the script exits non-zero
# once all targets have run. Replay a reproducer with the fuzz binary
# (build/test/.../<target> <file>); once fixed, commit it into the target's corpus folder,
# where ctest replays it on every run.
set -euo pipefail

seconds="${1:-60}"
filter="${2:-}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/test"
jobs="${TAVO_FUZZ_JOBS:-$(nproc)}"

# Debian 12's clang 19 with libFuzzer and the sanitizer runtimes (its clang 14 cannot compile
# the project); the install script puts it in place (the test command has run it already).
[ -n "${TAVO_DEPS_CHECKED:-}" ] || "$root/scripts/install-deps.sh"
# -O1 keeps the libraries fast enough to fuzz and the sanitizers' reports readable; line
# tables alone are enough for the reports.
[ -n "${TAVO_TEST_CONFIGURED:-}" ] || "$root/scripts/configure-test.sh"

# "<target>\t<program>\t<corpus folder>" a line, as the components declare them (the
# corpus last: tabs run together when read, and a target may have none).
declare -A corpus program
targets=()
while IFS=$'\t' read -r bin path folder; do
    [ -n "$bin" ] || continue
    [[ -z "$filter" || "$bin" =~ $filter ]] || continue
    corpus[$bin]="$folder"
    program[$bin]="$path"
    targets+=("$bin")
done <"$build/fuzz_targets.tsv"
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz target matches '$filter'" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Reports name functions and lines: any LLVM symbolizer reads clang 19's debug information.
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
# Undefined behaviour stops the run with a stack, as a crash does.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Runs one target; its log and any reproducer stay in build/test/fuzz-runs/<target>/.
run_one() {
    local target="$1" folder="$2" bin="$3" runs rc
    runs="$build/fuzz-runs/$target"
    rm -rf "$runs" && mkdir -p "$runs/corpus"
    [ -n "$folder" ] && cp -r "$folder/." "$runs/corpus/"
    set +e
    # A single input taking 25 s is a hang; 2 GB of memory a runaway allocation.
    local budget=(-max_total_time="$seconds")
    [ -n "${TAVO_FUZZ_RUNS:-}" ] && budget=(-runs="$TAVO_FUZZ_RUNS" -seed=1)
    (cd "$runs" && "$bin" "${budget[@]}" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$runs/" corpus) >"$runs/log" 2>&1
    rc=$?
    set -e
    echo "$rc" >"$runs/rc"
}
export -f run_one
export build seconds TAVO_FUZZ_RUNS

if [ -n "${TAVO_FUZZ_RUNS:-}" ]; then
    echo "fuzz.sh: ${#targets[@]} targets, ${TAVO_FUZZ_RUNS} inputs each, $jobs at a time"
else
    echo "fuzz.sh: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
fi
for target in "${targets[@]}"; do
    printf '%s\0%s\0%s\0' "$target" "${corpus[$target]}" "${program[$target]}"
done | xargs -0 -n3 -P"$jobs" bash -c 'run_one "$0" "$1" "$2"'

failed=()
for target in "${targets[@]}"; do
    runs="$build/fuzz-runs/$target"
    log="$runs/log"
    rc="$(cat "$runs/rc" 2>/dev/null || echo 1)"
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
    ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)"
    printf '%-44s executions %-11s coverage %-6s features %s\n' "$target" "${execs:-?}" \
        "${cov:-?}" "${ft:-?}"
    if [ "$rc" -ne 0 ]; then
        failed+=("$target")
        echo "!! $target failed (exit $rc); its report:"
        sed -n '/^==[0-9]*==\|runtime error\|^SUMMARY\|ERROR: libFuzzer\|deadly signal\|Test unit written\|^Base64/,$p' \
            "$log" | grep -v '^#[0-9]' | head -n 80
        for crash in "$runs"/crash-* "$runs"/leak-* "$runs"/timeout-* "$runs"/oom-*; do
            [ -f "$crash" ] || continue
            echo "   reproducer: $crash ($(stat -c %s "$crash") bytes), base64:"
            head -c 4096 "$crash" | base64 | sed 's/^/     /'
        done
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz.sh: failed: ${failed[*]}"
    exit 1
fi
echo "fuzz.sh: no crash, leak or timeout"
