#!/usr/bin/env bash
# Installs what is missing, builds everything once with clang 19, AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/configure-test.sh), gives every fuzz target a short
# libFuzzer pass and runs every test. Prints how long the install, the build and the
# fuzzing took and the build's size on disk, and ends with ctest's summary (which gives the
# test time). A compiler warning fails the build, so none creeps in unnoticed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
scripts/install-deps.sh
installed=$SECONDS
scripts/configure-test.sh
cmake --build build/test -j "$jobs"
echo "test.sh: install $((installed - started)) s," \
    "build $((SECONDS - installed)) s on $jobs cores, $(du -sh build/test | cut -f1) on disk"
# A short libFuzzer pass over every fuzz target, the same inputs on every run (2,000 each
# from a fixed seed); every target's corpus is also replayed by ctest below, and
# scripts/fuzz.sh runs them for longer. The fuzz targets are already built above.
fuzzing=$SECONDS
TAVO_DEPS_CHECKED=1 TAVO_TEST_CONFIGURED=1 TAVO_FUZZ_RUNS=2000 TAVO_FUZZ_JOBS="$jobs" scripts/fuzz.sh 0
echo "test.sh: fuzzing $((SECONDS - fuzzing)) s"
# ctest starts the tests it knows to be longest first, from its timings of the last run; a
# fresh build folder has none, and its run then ended on whichever long tests came last (the
# window tests, one at a time). It starts from the timings kept here (tests of 3 s and more)
# until it has its own.
costs=build/test/Testing/Temporary/CTestCostData.txt
if [[ ! -f "$costs" ]]; then
    mkdir -p "$(dirname "$costs")"
    cp scripts/test-costs.txt "$costs"
fi
ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error --no-label-summary
