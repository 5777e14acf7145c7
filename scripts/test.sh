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
ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error --no-label-summary
