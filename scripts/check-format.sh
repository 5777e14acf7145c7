#!/usr/bin/env bash
# Fails when a C++ source file differs from what clang-format makes of it. The clang-format
# is the compiler's own version (19), so the format does not depend on which other one the
# machine has.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.deps -prune -o \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print)
fi
((${#files[@]} == 0)) && exit 0
clang-format-19 --dry-run -Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"
