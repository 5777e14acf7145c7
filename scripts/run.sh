#!/usr/bin/env bash
# Installs what is missing, builds the engine in Release and runs it with its
# default folders (under ${XDG_DATA_HOME:-$HOME/.local/share}). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/configure-release.sh build/release -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCHES=OFF
cmake --build build/release --target tavo-revera-engine
exec build/release/engine/tavo-revera-engine "$@"
