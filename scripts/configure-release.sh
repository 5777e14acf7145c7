#!/usr/bin/env bash
# Configures a Release build with the same clang 19 and lld as the test build, so the
# programs users run come from the compiler the sanitizers check.
#   scripts/configure-release.sh <build folder> [extra cmake arguments...]
# A folder made by another compiler is configured afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: scripts/configure-release.sh <build folder> [cmake arguments...]}"
shift
cache="$build/CMakeCache.txt"
if [[ -f "$cache" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$cache"; then
    echo "configure-release.sh: $build was made with another compiler; configuring it afresh" >&2
    rm -rf "$build"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "$@" >/dev/null
