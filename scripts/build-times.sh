#!/usr/bin/env bash
# Where the build's time went: reads ninja's log of the last build of a build folder and
# prints the slowest steps and the time per component folder. The figures are wall time
# per step as ninja saw it, so run it after a cold build (CCACHE_DISABLE=1) for honest
# numbers; cache hits show up as near-zero steps.
#
#   scripts/build-times.sh [build-folder] [how-many]   (defaults: build/test 25)
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build/test}
count=${2:-25}
log="$folder/.ninja_log"
if [[ ! -f "$log" ]]; then
  echo "build-times.sh: no ninja log in $folder; build it first" >&2
  exit 2
fi
/usr/bin/python3 - "$log" "$count" <<'EOF'
import collections
import sys

log, count = sys.argv[1], int(sys.argv[2])
latest = {}
with open(log, encoding="utf-8", errors="replace") as f:
    for line in f:
        if line.startswith("#"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 4:
            continue
        start, end, output = int(parts[0]), int(parts[1]), parts[3]
        # A step rebuilt later replaces its earlier entry.
        latest[output] = (end - start) / 1000.0

def component(output):
    # "engine/scan/CMakeFiles/x.dir/..." -> "engine/scan"; "ml/libtavo_ml.a" -> "ml"
    head = output.split("/CMakeFiles/")[0]
    return head if "/CMakeFiles/" in output else output.rsplit("/", 1)[0] or "."

compile_steps = {o: t for o, t in latest.items() if o.endswith(".o") or o.endswith(".gch")}
link_steps = {o: t for o, t in latest.items() if o not in compile_steps}
total = sum(latest.values())
print(f"{len(latest)} steps, {total / 60:.1f} job-minutes "
      f"(compiling {sum(compile_steps.values()) / 60:.1f}, other {sum(link_steps.values()) / 60:.1f})")
print(f"\nslowest {count} steps:")
for output, secs in sorted(latest.items(), key=lambda kv: -kv[1])[:count]:
    print(f"  {secs:8.1f} s  {output}")
per = collections.defaultdict(lambda: [0.0, 0])
for output, secs in latest.items():
    per[component(output)][0] += secs
    per[component(output)][1] += 1
print("\nper folder (job-seconds, steps):")
for name, (secs, n) in sorted(per.items(), key=lambda kv: -kv[1][0])[:count]:
    print(f"  {secs:8.1f} s  {n:4d}  {name}")
EOF
