#!/usr/bin/env python3
"""One reader of JSON: every C++ source outside test code is checked for JSON read any other
way than through base/'s strict reader (base/json_reader.hpp for a value, base/json_tree.hpp
for a tree, both on the syntax of base/json_syntax.hpp). Comments and string literals are
passed over. Faults:

- a reader of its own on the JSON library's events: a class on `json_sax`, a call of
  `sax_parse`, a `parser_callback_t` or `parse_event_t`, or a `parse` given a callback.
  A rule such as which repeated keys are refused belongs to the one reader, so these are
  allowed only as readers waiting for their move (an entry whose reason starts "to move:");
- a handler of base's syntax events (`SyntaxReader<...>`) outside base/ that the allowlist
  does not hold with the rules it needs that the one reader lacks;
- a JSON value tree of its own beside base's (base/json_tree.hpp): in a file of JSON (its
  path or one of its includes names json), a struct or class that holds a container of
  itself, or of a struct of the same file that holds it back (a node and its member).
  One tree type keeps one form of every rule and every place an error names;
- another JSON parser's header (RapidJSON, simdjson, Boost.JSON, JsonCpp, yyjson, cJSON);
- a direct parse of a text by the JSON library (`json::parse(...)`, `ordered_json::parse`,
  any `...json::parse` or `...json::accept`) that the allowlist does not hold. The
  allowlist is for texts the process made itself (a document it dumped, a literal of its
  own), one line an entry:

      path/of/file.cpp: the call as written, or a part of its line -- why the bytes are ours

  The call is matched with blanks ignored, within the file's lines that parse. An entry
  without a reason, or that matches no parse in the tree any more, is a fault too, so the
  list cannot outlive what it allows.

Each fault names the file and line. Exit status 1 when there is a fault, 0 otherwise.

  scripts/check-json-readers.py --root . --allowed scripts/json-parse-allowed.txt
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpp_source  # noqa: E402
from cpp_source import blank_comments_and_strings, is_test_code  # noqa: E402

SKIPPED_FOLDERS = {"node_modules", "build", "dist", "frontend", "testdata"}
# The one reader, which alone may read JSON syntax.
READER_FILES = re.compile(r"^base/json_[a-z_]+\.(cpp|hpp)$")

OWN_READER = [
    (re.compile(r"\bjson_sax\b"), "a reader on the JSON library's events (json_sax)"),
    (re.compile(r"\bsax_parse\s*\("), "a reader on the JSON library's events (sax_parse)"),
    (re.compile(r"\bparser_callback_t\b"), "a reader on the JSON library's parse callback"),
    (re.compile(r"\bparse_event_t\b"), "a reader on the JSON library's parse callback"),
]
# A handler of base's syntax events is a reader too: one that needs its own rules (the
# desktop's state records) is listed with them.
ON_SYNTAX = re.compile(r"\bSyntaxReader\s*<")
OTHER_PARSER = re.compile(
    r"^[ \t]*#[ \t]*include[ \t]*[<\"](rapidjson/|simdjson|boost/json|json/json\.h|json/reader\.h"
    r"|yyjson|cjson/|cJSON)", re.MULTILINE)
# `json::parse(`, `nlohmann::ordered_json::parse (`, `Json::accept(`, `basic_json<>::parse(`.
DIRECT = re.compile(r"\b\w*(?:json|Json|JSON)\s*(?:<[^<>;()]*>)?\s*::\s*(parse|accept)\s*\(")
# The same parse by another name of the type: `using J = nlohmann::json;` then `J::parse(`,
# or by the type of a value, `decltype(doc)::parse(`.
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*[^;]*\b\w*(?:json|Json|JSON)\b[^;]*;"
                   r"|\btypedef\s+[^;]*\b\w*(?:json|Json|JSON)\b[^;]*?\b(\w+)\s*;")
DECLTYPE = re.compile(r"\bdecltype\s*\([^;{}]*?\)\s*::\s*(parse|accept)\s*\(")
# A value of the library's type read from a stream: `in >> doc`, `operator>>(in, doc)`.
STREAM_OPERATOR = re.compile(r"\boperator\s*>>\s*\(")
# The operator stands between blanks as the formatter writes it; a template's closing `>>`
# (`std::vector<std::pair<A, B>> out`) stands after a name.
STREAM_READ = re.compile(r"(?<=\s)>>\s*(\w+)\b")


def direct_patterns(code):
    """The patterns of a direct parse in one file: the library's names and the file's own."""
    patterns = [DIRECT, DECLTYPE]
    aliases = {a or b for a, b in ALIAS.findall(code)} - {""}
    if aliases:
        names = "|".join(re.escape(a) for a in sorted(aliases))
        patterns.append(re.compile(
            r"\b(?:" + names + r")\s*(?:<[^<>;()]*>)?\s*::\s*(parse|accept)\s*\("))
    return patterns, aliases


def json_values(code, aliases):
    """Names the file declares of the library's value type (`json doc;`, `Json& out`)."""
    types = r"\w*(?:json|Json|JSON)" + "".join("|" + re.escape(a) for a in sorted(aliases))
    declared = re.compile(r"\b(?:" + types + r")\b\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;={(,)\[]")
    return {m.group(1) for m in declared.finditer(code)}


# Arguments that are no callback: the library's own defaults, the end of an iterator pair.
NO_CALLBACK = re.compile(r"^(nullptr|true|false|NULL|0)$")
END_OF_RANGE = re.compile(r"(\bend\b|\.end\(\)|\bsize\b|\+)")


TYPE_DEFINITION = re.compile(r"\b(?:struct|class)\s+(\w+)\s*(?:final\s*)?(?::[^{;()]*)?\{")
# A data member that is a container: `std::vector<Node> items;`, `std::map<std::string,
# std::unique_ptr<Node>> members;`; every name in its arguments is a type it may hold.
CONTAINER_MEMBER = re.compile(
    r"\b(?:std\s*::\s*)?(?:vector|deque|list|forward_list|map|unordered_map|multimap)\s*<"
    r"([^;]*)>\s+\w+\s*(?:=[^;]*|\{[^;]*\})?;")
# A plain data member: `Node value;`, `Node value{};`.
PLAIN_MEMBER = re.compile(r"(?:^|[;{}]|\n)\s*(?:\w+\s*::\s*)*(\w+)\s+\w+\s*(?:=[^;]*|\{[^;]*\})?;")
JSON_INCLUDE = re.compile(r"^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*json", re.MULTILINE | re.IGNORECASE)


def top_level_body(code, open_brace):
    """What the braces at open_brace hold at their own level: a nested body is left as `{}`."""
    depth, out = 0, []
    for j in range(open_brace, len(code)):
        ch = code[j]
        if ch == "{":
            depth += 1
            if depth == 2:
                out.append("{")
        elif ch == "}":
            depth -= 1
            if depth == 0:
                break
            if depth == 1:
                out.append("}")
        elif depth == 1:
            out.append(ch)
    return "".join(out)


def tree_types(code):
    """(offset, name) of each type that holds a container of itself, directly or through a
    type of the same text that holds it back."""
    held, members, where = {}, {}, {}
    for m in TYPE_DEFINITION.finditer(code):
        name = m.group(1)
        body = top_level_body(code, m.end() - 1)
        held.setdefault(name, set()).update(
            word for c in CONTAINER_MEMBER.finditer(body) for word in re.findall(r"\w+", c.group(1)))
        members.setdefault(name, set()).update(p.group(1) for p in PLAIN_MEMBER.finditer(body))
        where.setdefault(name, m.start())
    found = []
    for name, contained in held.items():
        if name in contained or any(
                name in held.get(other, set()) | members.get(other, set()) for other in contained):
            found.append((where[name], name))
    return sorted(found)


def source_files(root):
    return [path for path in cpp_source.source_files(root, skipped=SKIPPED_FOLDERS)
            if not is_test_code(path) and not READER_FILES.match(path)]


def call_arguments(code, open_paren):
    """The top-level arguments of the call whose '(' is at open_paren, and where it closes."""
    depth, start, args = 0, open_paren + 1, []
    for j in range(open_paren, len(code)):
        ch = code[j]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[start:j])
                return [a.strip() for a in args if a.strip()], j
        elif ch == "," and depth == 1:
            args.append(code[start:j])
            start = j + 1
    return [a.strip() for a in args if a.strip()], len(code)


def squeeze(text):
    return re.sub(r"\s+", "", text)


def read_allowlist(path):
    entries, faults = [], []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{os.path.basename(path)}:{number}"
            head, _, reason = line.partition(" -- ")
            file, colon, call = head.partition(": ")
            if not colon or not call.strip():
                faults.append(f"{where}: an entry is 'path: call -- reason': {line}")
                continue
            if not reason.strip():
                faults.append(f"{where}: no reason given for {file.strip()}: {call.strip()}")
                continue
            entries.append({"where": where, "file": file.strip(), "call": squeeze(call),
                            "written": call.strip(), "used": False,
                            "to_move": reason.strip().startswith("to move:")})
    return entries, faults


def check(root, allowlist_path):
    entries, faults = read_allowlist(allowlist_path) if allowlist_path else ([], [])
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            raw = f.read()
        code = blank_comments_and_strings(raw)
        raw_lines = raw.split("\n")
        code_lines = code.split("\n")

        def line_of(offset):
            return code.count("\n", 0, offset) + 1

        def allowed(number, written, to_move_only):
            matched = False
            for entry in entries:
                if entry["file"] != path or (to_move_only and not entry["to_move"]):
                    continue
                # Against code only: a literal on the line cannot spell an allowed call.
                if entry["call"] in squeeze(code_lines[number - 1]) or entry["call"] in squeeze(written):
                    entry["used"] = True
                    matched = True
            return matched

        for pattern, what in OWN_READER:
            for m in pattern.finditer(code):
                number = line_of(m.start())
                if allowed(number, m.group(0), True):
                    continue
                faults.append(f"{path}:{number}: {what}; read JSON with "
                              "base/json_reader.hpp or base/json_tree.hpp")
        for m in ON_SYNTAX.finditer(code):
            number = line_of(m.start())
            if allowed(number, m.group(0), False):
                continue
            faults.append(f"{path}:{number}: a reader of its own on base's JSON syntax "
                          f"({raw_lines[number - 1].strip()}); read JSON with "
                          "base/json_reader.hpp or base/json_tree.hpp, or list the handler "
                          "in the allowlist with the rules it needs")
        if "json" in path.lower() or JSON_INCLUDE.search(raw):
            for offset, name in tree_types(code):
                number = line_of(offset)
                if allowed(number, name, False):
                    continue
                faults.append(f"{path}:{number}: a JSON value tree of its own ({name}); read "
                              "JSON into base/json_tree.hpp's Node, extending it where a form "
                              "is missing")
        code_lines = code.split("\n")
        for m in OTHER_PARSER.finditer(raw):
            # An include the compiler reads: its line is code (a quoted path is blanked).
            if not code_lines[line_of(m.start()) - 1].lstrip().startswith("#"):
                continue
            faults.append(f"{path}:{line_of(m.start())}: another JSON parser "
                          f"({raw_lines[line_of(m.start()) - 1].strip()}); read JSON with "
                          "base/json_reader.hpp")
        patterns, aliases = direct_patterns(code)
        matches = sorted({m.start(): m for p in patterns for m in p.finditer(code)}.items())
        values = json_values(code, aliases)
        for m in [*STREAM_OPERATOR.finditer(code),
                  *(m for m in STREAM_READ.finditer(code) if m.group(1) in values)]:
            number = line_of(m.start())
            if allowed(number, code[m.start():m.end()], False):
                continue
            faults.append(f"{path}:{number}: a parse of JSON from a stream "
                          f"({raw_lines[number - 1].strip()}); read outside bytes with "
                          "base/json_reader.hpp")
        for _, m in matches:
            number = line_of(m.start())
            args, close = call_arguments(code, m.end() - 1)
            # parse(text, callback, ...) or parse(first, last, callback, ...).
            ranged = len(args) >= 2 and END_OF_RANGE.search(args[1]) is not None
            callback = args[2 if ranged else 1] if len(args) > (2 if ranged else 1) else None
            if (m.group(1) == "parse" and callback and not NO_CALLBACK.match(callback) and
                    not allowed(number, callback, True)):
                faults.append(f"{path}:{number}: a reader on the JSON library's parse callback "
                              f"({callback}); read JSON with base/json_reader.hpp or "
                              "base/json_tree.hpp")
                continue
            # The call's own text, to its closing parenthesis.
            written = code[m.start():close + 1]
            line_text = raw_lines[number - 1]
            if not allowed(number, written, False):
                faults.append(f"{path}:{number}: a direct parse of JSON "
                              f"({line_text.strip()}); read outside bytes with "
                              "base/json_reader.hpp, or list a text the process made itself "
                              "in the allowlist with the reason")
    for entry in entries:
        if not entry["used"]:
            faults.append(f"{entry['where']}: allows {entry['file']}: {entry['written']}, "
                          "which parses nothing in the tree any more")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--allowed", help="the allowlist of direct parses")
    args = parser.parse_args()
    faults = check(args.root, args.allowed)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s): JSON read outside the one reader", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
