#!/usr/bin/env bash
# Configures build/test, the one build that the tests and the fuzzing share: clang 19 with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage hooks in every
# library, lld for linking, and a compiler warning failing the build. The tests link
# without libFuzzer, the fuzz targets with it; ctest replays every fuzz target's corpus.
#   scripts/configure-test.sh [extra cmake arguments...]
# A build/test made by another compiler is configured afresh (its objects are kept only
# when the compiler is the same).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/test
cache="$build/CMakeCache.txt"
if [[ -f "$cache" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$cache"; then
    echo "configure-test.sh: $build was made with another compiler; configuring it afresh" >&2
    rm -rf "$build"
fi
# The sanitizer options set the debug level themselves; CMake's own -g for Debug would only be
# overridden by them, and leaving it out keeps every checkout's compile lines the same.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DTAVO_SANITIZE=ON -DTAVO_WERROR=ON "$@" >/dev/null
