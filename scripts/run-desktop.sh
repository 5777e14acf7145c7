#!/usr/bin/env bash
# Installs what is missing, builds the desktop application `Tavo Raw` in Release with the
# engine and the vision tool it starts as children, and opens its window. Needs a display
# (an X11 or Wayland session; under a headless machine use xvfb-run). Closing the window
# ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/configure-release.sh build/release -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCHES=OFF
cmake --build build/release --target tavo-raw tavo-revera-engine tavo-vision-cull
# The application finds its engine and vision tool beside its own executable.
ln -sf ../engine/tavo-revera-engine build/release/desktop/tavo-revera-engine
ln -sf ../vision-cull/tavo-vision-cull build/release/desktop/tavo-vision-cull
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "run-desktop: no display (DISPLAY or WAYLAND_DISPLAY); try: xvfb-run -a scripts/run-desktop.sh" >&2
  exit 1
fi
exec build/release/desktop/tavo-raw "$@"
