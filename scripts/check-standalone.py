#!/usr/bin/env python3
"""Every source of a unity batch compiled on its own, syntax only.

The build compiles most targets in unity batches, where a source also sees every include and
declaration of the sources before it in its batch: a file that misses an include of its own
still builds, until the batches are cut differently or the file is compiled alone (by an
editor's language server, clang-tidy, or a build without batches). This takes each source
named in a batch of a configured build's compile_commands.json and compiles it alone with its
batch's own command, without the batch's precompiled header, as -fsyntax-only. A source that
fails is printed with its first error lines; the exit status is 1 when one did.

  scripts/check-standalone.py [--build build/test] [--jobs N] [--sample N] [--match REGEX]

--sample N takes N sources spread over the tree (the same ones every run) instead of all;
--match keeps only the sources whose repository path matches.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

BATCH_SOURCE = re.compile(r'^#include "([^"]+\.(?:cpp|cc|cxx|c))"$', re.MULTILINE)


def batch_sources(unity_file):
    with open(unity_file, encoding="utf-8") as batch:
        return BATCH_SOURCE.findall(batch.read())


def standalone_command(command, source):
    """The batch's command for `source` alone: no output, no precompiled header."""
    words = shlex.split(command)
    kept = []
    i = 0
    while i < len(words):
        word = words[i]
        if word in ("-o", "-c"):
            i += 2
            continue
        # CMake's precompiled header comes as -Xclang -include-pch -Xclang <pch> and
        # -Xclang -include -Xclang <header>.
        if (word == "-Xclang" and i + 3 < len(words) and
                words[i + 1] in ("-include-pch", "-include") and words[i + 2] == "-Xclang"):
            i += 4
            continue
        kept.append(word)
        i += 1
    return kept + ["-fsyntax-only", source]


def check(entry, root):
    directory, command, source = entry
    result = subprocess.run(standalone_command(command, source), cwd=directory,
                            capture_output=True, text=True)
    if result.returncode == 0:
        return None
    errors = [line for line in result.stderr.splitlines() if "error:" in line][:5]
    return os.path.relpath(source, root), errors or result.stderr.splitlines()[:5]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/test", help="a configured build folder")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--sample", type=int, default=0, help="only this many sources")
    parser.add_argument("--match", default="", help="only sources whose path matches")
    args = parser.parse_args()
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    database = os.path.join(args.build, "compile_commands.json")
    if not os.path.isfile(database):
        print(f"check-standalone: no {database}; configure the build first", file=sys.stderr)
        return 2
    with open(database, encoding="utf-8") as listing:
        commands = json.load(listing)
    entries = {}
    for command in commands:
        unity = command["file"]
        if "/Unity/" not in unity:
            continue  # compiled alone already
        for source in batch_sources(unity):
            entries.setdefault(source, (command["directory"], command["command"], source))
    chosen = sorted(entries)
    if args.match:
        pattern = re.compile(args.match)
        chosen = [s for s in chosen if pattern.search(os.path.relpath(s, root))]
    if args.sample and args.sample < len(chosen):
        # The same spread every run: ordered by a hash of the path, not at random.
        chosen = sorted(chosen, key=lambda s: hashlib.sha1(
            os.path.relpath(s, root).encode()).hexdigest())[:args.sample]
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for outcome in pool.map(lambda s: check(entries[s], root), chosen):
            if outcome is not None:
                failed.append(outcome)
    for path, errors in sorted(failed):
        print(path, file=sys.stderr)
        for line in errors:
            print("  " + line, file=sys.stderr)
    print(f"check-standalone: {len(chosen) - len(failed)} of {len(chosen)} sources compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
