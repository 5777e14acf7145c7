#!/usr/bin/env python3
"""The one-XMP-reader check on small generated trees: a good one passes, and each way of
reaching a toolkit's parse beside the bounded reader (the C parse with text, the file
handler, the C++ parse, Exiv2's read and decode, a stale or reasonless allowlist entry) fails
naming the file and line."""

import importlib.util
import os
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-xmp-readers.py")

# The trees are written, and the check run, as the JSON check's tests do theirs.
_spec = importlib.util.spec_from_file_location(
    "check_json_readers_test",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_json_readers_test.py"))
_json_test = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_json_test)
write_tree = _json_test.write_tree

GOOD_TREE = {
    "xmp/packet.cpp": "XmpPtr raw = xmp_new(text.data(), text.size());\n",
    "xmp/file_io.cpp": (
        "// xmp_files_get_new_xmp(file) in a comment is no parse\n"
        "if (auto ok = check_file_packet(path); ok) meta = xmp_files_get_new_xmp(handle.file_);\n"),
    "engine/meta/photo_files.cpp": (
        "auto packet = xmp::XmpPacket::try_from_str(text);\n"
        "XmpPtr empty = xmp_new_empty();\n"
        'const char* doc = "xmp_parse(p, text, n)";\n'),
    "engine/meta/tests/reader_test.cpp": "XmpPtr raw = xmp_new(text.data(), text.size());\n",
    "xmp/fuzz/packet_fuzz.cpp": "image->readMetadata();\n",
}
GOOD_ALLOWED = (
    "# comments and blank lines are passed over\n\n"
    "xmp/file_io.cpp: xmp_files_get_new_xmp(handle.file_) -- check_file_packet first\n"
)

BAD_CASES = [
    ("engine/meta/sidecar.cpp", "\nXmpPtr raw = xmp_new(text.c_str(), text.size());\n",
     "engine/meta/sidecar.cpp:2:", "(xmp_new)"),
    ("rurerizivo/sidecar.cpp", "xmp_parse(meta, text.data(), text.size());\n",
     "rurerizivo/sidecar.cpp:1:", "(xmp_parse)"),
    ("edit/dng.cpp", "xmp_files_get_xmp_xmpstring(file, raw, &info);\n", "edit/dng.cpp:1:",
     "file handler"),
    ("edit/sdk.cpp", "meta.ParseFromBuffer(text, size, 0);\n", "edit/sdk.cpp:1:",
     "ParseFromBuffer"),
    ("vision-cull/platform/read.cpp", "auto image = open(path);\nimage->readMetadata();\n",
     "vision-cull/platform/read.cpp:2:", "Exiv2's metadata read"),
    ("vision-cull/platform/decode.cpp", "Exiv2::XmpParser::decode(data, packet);\n",
     "vision-cull/platform/decode.cpp:1:", "Exiv2's XMP decode"),
    # The allowlist holds one call of file_io.cpp, not another.
    ("xmp/file_io.cpp", "XmpPtr meta = xmp_files_get_new_xmp(other);\n", "xmp/file_io.cpp:1:",
     "file handler"),
]

BAD_ALLOWLISTS = [
    ("xmp/file_io.cpp: xmp_files_get_xmp(gone) -- was here once\n",
     "parses nothing in the tree any more"),
    ("xmp/file_io.cpp: xmp_files_get_new_xmp(handle.file_)\n", "no reason given"),
    ("no colon here -- reason\n", "an entry is 'path: call -- reason'"),
]


def run_check(root, allowed_text):
    return _json_test.run_check(root, allowed_text, CHECK)


class CheckXmpReadersTest(unittest.TestCase):
    def test_the_good_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            result = run_check(root, GOOD_ALLOWED)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_parse_beside_the_one_reader_fails(self):
        for path, text, opening, words in BAD_CASES:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD_TREE)
                write_tree(root, {path: text})
                result = run_check(root, GOOD_ALLOWED)
                self.assertEqual(result.returncode, 1, result.stdout)
                lines = [l for l in result.stdout.splitlines() if l.startswith(opening)]
                self.assertTrue(lines, result.stdout)
                self.assertIn(words, lines[0])

    def test_a_stale_or_reasonless_allowlist_fails(self):
        for extra, words in BAD_ALLOWLISTS:
            with self.subTest(entry=extra), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD_TREE)
                result = run_check(root, GOOD_ALLOWED + extra)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(words, result.stdout)


if __name__ == "__main__":
    unittest.main()
