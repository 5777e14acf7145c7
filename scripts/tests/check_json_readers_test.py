#!/usr/bin/env python3
"""The one-reader check on small generated trees: a good one passes, and each way of reading
JSON beside the one reader (a callback reader in each form the library offers, a direct
parse in each spelling, a value tree of its own, another parser's header, a stale or
reasonless allowlist entry) fails naming the file and line."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-json-readers.py")

# A tree that reads JSON only through the one reader, with what the check must pass over.
GOOD_TREE = {
    "base/json_reader.cpp": "// The reader itself may name the library's parser: json::parse(\n",
    "base/json_syntax.hpp": "#pragma once\n",
    "engine/http/body.cpp": (
        '#include "base/json_reader.hpp"\n'
        "auto v = base::json::read(text, {kMax});\n"
        "// json::parse(text) in a comment is no parse\n"
        "/* nor in a block\n   nlohmann::json::parse(text, nullptr, false) */\n"
        'const char* doc = "json::parse(text)";\n'
        'const char* raw = R"x(nlohmann::json_sax<json>)x";\n'
        "auto q = JsonApiQuery::parse(text);\n"
        "int n = 1'000; auto w = json::parse_error_text(n);\n"),
    "engine/http/own.cpp": (
        "auto round = nlohmann::json::parse(value.dump());\n"
        "auto spread = nlohmann::json::parse(\n    other.dump());\n"),
    "engine/http/tests/body_test.cpp": (
        "auto v = nlohmann::json::parse(text);\n"
        "struct Probe : nlohmann::json_sax<nlohmann::json> {};\n"),
    "engine/http/fuzz/body_fuzz.cpp": "auto ok = nlohmann::json::accept(text);\n",
    "desktop/window/tests_window.cpp": "auto page = json::parse(text, nullptr, false);\n",
    "engine/upload/waiting.cpp": "nlohmann::json::sax_parse(first, last, this);\n",
    "desktop/core/strict_json.cpp": "base::json::SyntaxReader<Handler> reader(text, rules, h, l);\n",
    "base/json_tree.cpp": "SyntaxReader<TreeBuilder> reader(text, rules, b, l);\n",
    "base/json_tree.hpp": "struct Node { std::vector<Node> items; };\n",
    # A tree of something else than JSON, and a JSON file's record that holds base's nodes.
    "desktop/folders/folder_tree.cpp": "struct Folder {\n  std::vector<Folder> children;\n};\n",
    "engine/http/records.cpp": (
        '#include "base/json_tree.hpp"\n'
        "struct Held {\n  std::vector<base::json::Node> nodes;\n  Held* parent = nullptr;\n};\n"
        "struct Index { std::map<std::string, std::vector<Held>> by_name; };\n"),
}
GOOD_ALLOWED = (
    "# comments and blank lines are passed over\n\n"
    "engine/http/own.cpp: nlohmann::json::parse(value.dump()) -- a value of this process\n"
    "engine/http/own.cpp: json::parse( other.dump()) -- a value of this process, over two lines\n"
    "engine/upload/waiting.cpp: sax_parse -- to move: a streamed document\n"
    "desktop/core/strict_json.cpp: SyntaxReader<Handler> -- records checked as they close\n"
)

# (file written into the good tree, its text, the fault expected: its "file:line:" opening
# and the words that say what it is).
BAD_CASES = [
    ("desktop/folders/covers.cpp",
     "struct Check : public nlohmann::json_sax<nlohmann::json> {\n  bool key(string_t&);\n};\n",
     "desktop/folders/covers.cpp:1:", "events (json_sax)"),
    ("engine/package/manifest.cpp", "\n\njson::sax_parse(text, &check);\n",
     "engine/package/manifest.cpp:3:", "events (sax_parse)"),
    ("edit/state.cpp",
     "auto v = nlohmann::json::parse(text.begin(), text.end(),\n"
     "    [&](int depth, auto event, auto& parsed) { return true; });\n",
     "edit/state.cpp:1:", "parse callback ([&](int depth"),
    ("edit/state_named.cpp", "auto v = json::parse(text, watch, false);\n",
     "edit/state_named.cpp:1:", "parse callback (watch)"),
    ("ml/manifest.cpp", "const json::parser_callback_t watch = nullptr;\n",
     "ml/manifest.cpp:1:", "parse callback"),
    ("ml/manifest_events.cpp", "if (event == json::parse_event_t::key) {}\n",
     "ml/manifest_events.cpp:1:", "parse callback"),
    ("desktop/services/upload.cpp", "const auto p = nlohmann::json::parse(body, nullptr, false);\n",
     "desktop/services/upload.cpp:1:", "a direct parse of JSON"),
    ("desktop/app/message.cpp", "auto m = nlohmann::ordered_json::parse(text);\n",
     "desktop/app/message.cpp:1:", "a direct parse of JSON"),
    ("desktop/app/aliased.cpp", "using Json = nlohmann::json;\nJson doc = Json :: parse (text);\n",
     "desktop/app/aliased.cpp:2:", "a direct parse of JSON"),
    ("desktop/app/checked.cpp", "const bool ok = nlohmann::json::accept(body);\n",
     "desktop/app/checked.cpp:1:", "a direct parse of JSON"),
    ("desktop/app/templated.cpp", "auto v = nlohmann::basic_json<>::parse(body);\n",
     "desktop/app/templated.cpp:1:", "a direct parse of JSON"),
    # The allowlist holds the call of own.cpp, not this one of the same file.
    ("engine/http/own.cpp", "auto round = nlohmann::json::parse(value.dump());\n"
     "auto spread = nlohmann::json::parse(\n    other.dump());\nauto o = json::parse(body);\n",
     "engine/http/own.cpp:4:", "a direct parse of JSON"),
    ("desktop/folders/covers.cpp",
     "class Seen {\n  bool on_key(std::string& k, std::size_t);\n};\n"
     "base::json::SyntaxReader<Seen> reader(text, rules, seen, lines);\n",
     "desktop/folders/covers.cpp:4:", "a reader of its own on base's JSON syntax"),
    # A tree built by an allowed handler is still a tree of its own.
    ("desktop/core/strict_json.cpp",
     "base::json::SyntaxReader<Handler> reader(text, rules, h, l);\n"
     "struct Doc {\n  std::vector<std::pair<std::string, Doc>> fields;\n};\n",
     "desktop/core/strict_json.cpp:2:", "a JSON value tree of its own (Doc)"),
    ("engine/upload/document_json.hpp",
     "struct Value {\n  int kind = 0;\n  std::vector<Value> items;\n};\n",
     "engine/upload/document_json.hpp:1:", "a JSON value tree of its own (Value)"),
    # A node and its member, each holding the other.
    ("ml/records.cpp",
     "#include <nlohmann/json.hpp>\nstruct Member;\nstruct Tree {\n"
     "  std::vector<Member> members{};\n};\nstruct Member {\n  std::string key;\n"
     "  Tree value;\n};\n",
     "ml/records.cpp:3:", "a JSON value tree of its own (Tree)"),
    # Parses by other spellings of the library's parser.
    ("engine/http/streamed.cpp",
     "#include <nlohmann/json.hpp>\nvoid read(std::istream& in) {\n  nlohmann::json j;\n"
     "  in >> j;\n}\n",
     "engine/http/streamed.cpp:4:", "a parse of JSON from a stream"),
    ("engine/http/streamed_op.cpp",
     "#include <nlohmann/json.hpp>\nvoid read(std::istream& in, Doc& d) {\n"
     "  operator>>(in, d);\n}\n",
     "engine/http/streamed_op.cpp:3:", "a parse of JSON from a stream"),
    ("engine/http/short_alias.cpp",
     "using J = nlohmann::ordered_json;\nauto d = J::parse(body);\n",
     "engine/http/short_alias.cpp:2:", "a direct parse of JSON"),
    ("engine/http/typedefed.cpp",
     "typedef nlohmann::json Doc;\nauto d = Doc::parse(body);\n",
     "engine/http/typedefed.cpp:2:", "a direct parse of JSON"),
    ("engine/http/by_type.cpp",
     "nlohmann::json seed;\nauto d = decltype(seed)::parse(body);\n",
     "engine/http/by_type.cpp:2:", "a direct parse of JSON"),
    # A raw string that closes on the parse's line cannot make it read as an allowed one.
    ("engine/http/own.cpp",
     "auto round = nlohmann::json::parse(value.dump());\n"
     "auto spread = nlohmann::json::parse(\n    other.dump());\n"
     'auto t = R"(nlohmann::json::parse(value.dump()))"; auto o = nlohmann::json::parse(body);\n',
     "engine/http/own.cpp:4:", "a direct parse of JSON"),
    ("vision-cull/records.cpp", "#include <rapidjson/document.h>\n",
     "vision-cull/records.cpp:1:", "another JSON parser"),
    ("vision-cull/fast.cpp", "#  include \"simdjson.h\"\n",
     "vision-cull/fast.cpp:1:", "another JSON parser"),
]

# (allowlist text added to the good one, the fault expected).
BAD_ALLOWLISTS = [
    ("engine/http/own.cpp: json::parse(gone.dump()) -- was here once\n",
     "parses nothing in the tree any more"),
    ("engine/http/own.cpp: nlohmann::json::parse(value.dump())\n", "no reason given"),
    ("engine/http/own.cpp: nlohmann::json::parse(value.dump()) -- \n", "no reason given"),
    ("no colon here -- reason\n", "an entry is 'path: call -- reason'"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run_check(root, allowed_text, check=CHECK):
    allowed = os.path.join(root, "allowed.txt")
    with open(allowed, "w", encoding="utf-8") as f:
        f.write(allowed_text)
    return subprocess.run([sys.executable, check, "--root", root, "--allowed", allowed],
                          capture_output=True, text=True)


class CheckJsonReadersTest(unittest.TestCase):
    def test_the_good_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            result = run_check(root, GOOD_ALLOWED)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_reader_beside_the_one_reader_fails(self):
        for path, text, opening, words in BAD_CASES:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD_TREE)
                write_tree(root, {path: text})
                result = run_check(root, GOOD_ALLOWED)
                self.assertEqual(result.returncode, 1, result.stdout)
                lines = [l for l in result.stdout.splitlines() if l.startswith(opening)]
                self.assertTrue(lines, result.stdout)
                self.assertIn(words, lines[0])

    def test_a_callback_reader_is_allowed_only_as_one_to_move(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            result = run_check(root, GOOD_ALLOWED.replace("-- to move: a streamed document",
                                                          "-- the bytes are ours"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("engine/upload/waiting.cpp:1: a reader on the JSON library's events",
                          result.stdout)

    def test_a_stale_or_reasonless_allowlist_fails(self):
        for extra, words in BAD_ALLOWLISTS:
            with self.subTest(entry=extra), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD_TREE)
                result = run_check(root, GOOD_ALLOWED + extra)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(words, result.stdout)


if __name__ == "__main__":
    unittest.main()
