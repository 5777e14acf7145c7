#!/usr/bin/env python3
"""One reader of JSON, checked on what the compiler built: every object file of product code
(an object with a source that is not test code, of a target that is not a test, benchmark or
fuzz target) is read with `nm -C`, and one that
instantiates the JSON library's parser (`nlohmann::...::detail::parser<...>`) must hold a
source of the allowlist scripts/check-json-readers.py keeps (scripts/json-parse-allowed.txt:
texts the process made itself). No spelling hides a parse from this check: `in >> j`, an
alias, `decltype(j)::parse`, a macro, all instantiate the same parser. base/'s strict reader
reads on its own syntax and instantiates none.

An object of a unity batch names its batch's sources; a batch that holds an allowed source
is allowed whole, so a parse beside an allowed one in the same batch is left to the text
check (scripts/check-json-readers.py). Only the objects present are read: a build of a few
targets checks those targets. No product object at all is a fault.

Each fault names the object and its sources. Exit status 1 when there is a fault.

  scripts/check-json-symbols.py --build build/test --root . \\
      --allowed scripts/json-parse-allowed.txt
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_source import is_test_code  # noqa: E402

PARSER = re.compile(r"\bnlohmann::(?:[\w:]*::)?detail::parser<")
UNITY_MEMBER = re.compile(r'^#include "([^"]+)"', re.MULTILINE)
SKIPPED = {"_deps", "Testing"}
# Targets of test code, which may compile a product source beside their own.
TEST_TARGET = re.compile(r"(_tests?|_bench|_fuzz)$|^tavo_test_")


def allowed_files(path):
    """The files of the allowlist's entries ("path: call -- why")."""
    files = set()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#") and ": " in line:
                files.add(line.split(": ", 1)[0].strip())
    return files


def objects(build):
    """(object path, the folder of its target's CMakeFiles/<target>.dir, the path inside it)."""
    found = []
    for folder, subfolders, names in os.walk(build):
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED)
        for name in sorted(names):
            if not name.endswith(".o") or "cmake_pch" in name:
                continue
            full = os.path.join(folder, name)
            parts = full.replace(os.sep, "/").split("/")
            if "CMakeFiles" not in parts:
                continue
            at = len(parts) - 1 - parts[::-1].index("CMakeFiles")
            if at + 1 >= len(parts) - 1 or not parts[at + 1].endswith(".dir"):
                continue
            if TEST_TARGET.search(parts[at + 1][:-4]):
                continue
            found.append((full, "/".join(parts[:at]), "/".join(parts[at + 2:])))
    return found


def sources_of(build, root, obj, directory, inside):
    """The sources an object was compiled from, relative to root where they lie in it."""
    source = inside[:-2]  # less ".o"
    if re.search(r"(^|/)Unity/unity_\w+\.cxx$", source):
        batch = obj[:-2]
        try:
            with open(batch, encoding="utf-8", errors="replace") as text:
                members = UNITY_MEMBER.findall(text.read())
        except OSError:
            return []
        paths = [os.path.relpath(m, root).replace(os.sep, "/") for m in members
                 if os.path.isabs(m)]
        return [p for p in paths if not p.startswith("../") and not p.endswith("unity_before.hpp")]
    # A source of the target's folder: build/<folder>/CMakeFiles/t.dir/<path>.o is
    # <folder>/<path>, with CMake's "__" for a "..".
    relative_folder = os.path.relpath(directory, build)
    path = os.path.normpath(os.path.join(relative_folder, source.replace("__/", "../")))
    return [path.replace(os.sep, "/")]


def instantiates_parser(obj):
    listing = subprocess.run(["nm", "-C", "--defined-only", obj], capture_output=True,
                             text=True, errors="replace", check=False)
    return PARSER.search(listing.stdout) is not None


def check(build, root, allowed, jobs):
    faults, product = [], []
    for obj, directory, inside in objects(build):
        sources = sources_of(build, root, obj, directory, inside)
        own = [s for s in sources if os.path.isfile(os.path.join(root, s))]
        if own and not all(is_test_code(s) for s in own):
            product.append((obj, own))
    if not product:
        return [f"{build}: no object file of product code to read; build the targets first"]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        parsing = list(pool.map(lambda entry: instantiates_parser(entry[0]), product))
    for (obj, sources), parses in zip(product, parsing):
        if parses and not any(s in allowed for s in sources):
            faults.append(f"{os.path.relpath(obj, build)} ({', '.join(sources)}): instantiates "
                          "the JSON library's parser, and none of its sources is allowed; read "
                          "outside bytes with base/json_reader.hpp, or list a text the process "
                          "made itself in the allowlist with the reason")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build folder of the objects")
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--allowed", required=True, help="the allowlist of direct parses")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    faults = check(os.path.abspath(args.build), os.path.abspath(args.root),
                   allowed_files(args.allowed), args.jobs)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s): the JSON library's parser outside the one reader",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
