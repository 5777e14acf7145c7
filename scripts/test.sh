#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Prints how long the install and the
# build took and the build's size on disk, and ends with ctest's summary (which gives the
# test time). A compiler warning fails the build, so none creeps in unnoticed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
scripts/install-deps.sh
installed=$SECONDS
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON -DTAVO_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
echo "test.sh: install $((installed - started)) s," \
    "build $((SECONDS - installed)) s on $jobs cores, $(du -sh build/test | cut -f1) on disk"
# A short libFuzzer pass over every fuzz target, the same inputs on every run (2,000 each
# from a fixed seed); every target's corpus is also replayed by ctest below, and
# scripts/fuzz.sh runs them for longer.
fuzzing=$SECONDS
TAVO_FUZZ_RUNS=2000 TAVO_FUZZ_JOBS="$jobs" scripts/fuzz.sh 0
echo "test.sh: fuzzing $((SECONDS - fuzzing)) s"
ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error --no-label-summary
