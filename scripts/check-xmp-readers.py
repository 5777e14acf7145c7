#!/usr/bin/env python3
"""One reader of XMP: every C++ source outside test code is checked for XMP text handed to a
toolkit's parser any other way than through xmp/'s bounded reader (XmpPacket::try_from_str in
xmp/packet.cpp, after the bounds of xmp/sidecar.hpp and the namespace room of
xmp/namespaces.hpp). Comments and string literals are passed over. A fault is a call of the
XMP Toolkit's parse (`xmp_new(...)` with text, `xmp_parse`, the file handler's
`xmp_files_get_new_xmp` / `xmp_files_get_xmp` / `xmp_files_get_xmp_xmpstring`, the C++
`ParseFromBuffer`), or of Exiv2's XMP decode (`XmpParser::decode`, and `readMetadata`, which
decodes a file's packet), outside xmp/packet.cpp unless the allowlist holds it with the
bound that keeps it, one line an entry:

    path/of/file.cpp: the call as written, or a part of its line -- what bounds the text

An entry without a reason, or that matches no call any more, is a fault too. Each fault names
the file and line. Exit status 1 when there is a fault, 0 otherwise.

  scripts/check-xmp-readers.py --root . --allowed scripts/xmp-parse-allowed.txt
"""

import argparse
import importlib.util
import os
import re
import sys

_spec = importlib.util.spec_from_file_location(
    "check_json_readers", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                       "check-json-readers.py"))
_json = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_json)

READER_FILE = "xmp/packet.cpp"
PARSES = [
    (re.compile(r"\bxmp_new\s*\((?!\s*\))"), "the XMP Toolkit's parse (xmp_new)"),
    (re.compile(r"\bxmp_parse\s*\("), "the XMP Toolkit's parse (xmp_parse)"),
    (re.compile(r"\bxmp_files_get_(new_xmp|xmp|xmp_xmpstring)\s*\("),
     "the XMP Toolkit's file handler, which parses the file's packet"),
    (re.compile(r"\bParseFromBuffer\s*\("), "the XMP Toolkit's parse (ParseFromBuffer)"),
    (re.compile(r"\bXmpParser\s*::\s*decode\s*\("), "Exiv2's XMP decode"),
    (re.compile(r"(\.|->)\s*readMetadata\s*\("), "Exiv2's metadata read, which decodes XMP"),
]


# The allowlist's form is the JSON check's: "path: call -- reason", one a line.
read_allowlist = _json.read_allowlist


def check(root, allowlist_path):
    entries, faults = read_allowlist(allowlist_path) if allowlist_path else ([], [])
    for path in _json.source_files(root):
        if path == READER_FILE:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            raw = f.read()
        code = _json.blank_comments_and_strings(raw)
        raw_lines = raw.split("\n")
        for pattern, what in PARSES:
            for m in pattern.finditer(code):
                number = code.count("\n", 0, m.start()) + 1
                line = _json.squeeze(raw_lines[number - 1])
                matched = False
                for entry in entries:
                    if entry["file"] == path and entry["call"] in line:
                        entry["used"] = matched = True
                if not matched:
                    faults.append(f"{path}:{number}: {what} ({raw_lines[number - 1].strip()}); "
                                  "read XMP with XmpPacket::try_from_str or xmp/sidecar.hpp's "
                                  "readers, or list the call with what bounds its text")
    for entry in entries:
        if not entry["used"]:
            faults.append(f"{entry['where']}: allows {entry['file']}: {entry['written']}, "
                          "which parses nothing in the tree any more")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--allowed", help="the allowlist of bounded parses")
    args = parser.parse_args()
    faults = check(args.root, args.allowed)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s): XMP parsed outside the one reader", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
