#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Then builds the fuzz targets with
# clang's libFuzzer and runs each for a few seconds (TAVO_FUZZ_SECONDS, default 5) over its
# corpus: a crash, leak or timeout fails the run and prints its reproducer. Prints how long
# the install, the build and the fuzzing took, and ends with ctest's summary (which gives
# the test time). A compiler warning fails the build, so none creeps in unnoticed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
scripts/install-deps.sh
installed=$SECONDS
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=ON -DTAVO_WERROR=ON >/dev/null
cmake --build build/test -j "$jobs"
built=$SECONDS
echo "test.sh: install $((installed - started)) s, build $((built - installed)) s on $jobs cores"
fuzzed=0
scripts/fuzz.sh "${TAVO_FUZZ_SECONDS:-5}" || fuzzed=$?
echo "test.sh: fuzz targets built and run in $((SECONDS - built)) s on $jobs cores"
tested=0
ctest --test-dir build/test -j "$jobs" --output-on-failure --no-tests=error --no-label-summary ||
    tested=$?
if [ "$fuzzed" -ne 0 ]; then echo "test.sh: a fuzz target failed (see its report above)" >&2; fi
[ "$tested" -eq 0 ] && [ "$fuzzed" -eq 0 ]
