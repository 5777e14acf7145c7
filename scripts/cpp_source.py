"""The one reader of C++ text the checks of scripts/ share (check-layers.py,
check-json-readers.py, check-json-symbols.py): which files are sources and which are test
code, the text with its comments and literals told apart from its code, and the includes
as the preprocessor reads them.

The reading follows the translation phases that matter for the checks: a backslash at the
end of a line joins the next one to it (also inside a comment or a literal); comments are
`//` to the end of the (joined) line and `/* ... */`; literals are "...", '...' (not a digit
separator: 1'000) and raw strings R"d(...)d" with any encoding prefix. A directive is a
line whose first code is `#`, with any blanks and comments before and after it.
"""

import bisect
import os
import re

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cc", ".inc")
TEST_FOLDERS = {"tests", "bench", "fuzz"}
TEST_STEM = re.compile(r"(_tests?|_bench|_fuzz)$|^tests_")
SKIPPED_FOLDERS = {"node_modules", "build", "dist"}

COMMENT, LITERAL = "/", '"'
BLANKS = " \t\f\v"


def is_test_code(path):
    """Test code: a file in a tests/, bench/ or fuzz/ folder, or named *_test, *_tests,
    *_bench, *_fuzz or tests_*."""
    parts = path.split("/")
    if any(part in TEST_FOLDERS for part in parts[:-1]):
        return True
    stem = os.path.splitext(parts[-1])[0]
    return bool(TEST_STEM.search(stem))


def source_files(root, tops=None, skipped=SKIPPED_FOLDERS):
    """Every C and C++ source under root (or under its folders `tops`), relative to root
    with '/', in a stable order."""
    files = []
    for top in ([root] if tops is None else [os.path.join(root, t) for t in tops]):
        if not os.path.isdir(top):
            continue
        for folder, subfolders, names in os.walk(top):
            subfolders[:] = sorted(
                name for name in subfolders if name not in skipped and not name.startswith("."))
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(folder, name)
                    files.append(os.path.relpath(full, root).replace(os.sep, "/"))
    return files


def read_text(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read()


RAW_PREFIX = re.compile(r'(?:u8|u|U|L)?R"')
# Where a comment or a literal may start: `//` or `/*` (a backslash-newline may stand between
# the two characters), a raw string with its prefix, a quote.
OPENING = re.compile(r'/(?:\\\r?\n)*[/*]|(?:u8|u|U|L)?R"|["\']')


def spans(text):
    """(start, end, kind) of each comment (COMMENT) and literal with its quotes (LITERAL),
    in order; the rest of the text is code."""
    found, i, n = [], 0, len(text)
    while True:
        m = OPENING.search(text, i)
        if not m:
            return found
        start, token = m.start(), m.group(0)
        if token.startswith("/") and token.endswith("/"):
            # To the end of the line, which a backslash before it carries on.
            end = start
            while True:
                end = text.find("\n", end)
                if end < 0:
                    end = n
                    break
                if text[start:end].rstrip("\r").endswith("\\"):
                    end += 1
                    continue
                break
            found.append((start, end, COMMENT))
        elif token.startswith("/"):
            end = text.find("*/", m.end())
            end = n if end < 0 else end + 2
            found.append((start, end, COMMENT))
        elif token.endswith('R"'):
            if start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
                # The end of an identifier (FOR"x" is no raw string): the quote is read next.
                i = m.end() - 1
                continue
            open_paren = text.find("(", m.end())
            delimiter = text[m.end():open_paren] if open_paren >= 0 else ""
            close = text.find(")" + delimiter + '"', open_paren + 1) if open_paren >= 0 else -1
            end = n if close < 0 else close + len(delimiter) + 2
            found.append((start, end, LITERAL))
        elif token == "'" and start > 0 and text[start - 1].isalnum():
            # A digit separator: 1'000.
            i = m.end()
            continue
        else:
            j = m.end()
            while j < n and text[j] != token and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            found.append((start, end, LITERAL))
        i = max(end, start + 1)


def _blank(text, kinds_blanked):
    out, at = [], 0
    for start, end, kind in spans(text):
        out.append(text[at:start])
        piece = text[start:end]
        out.append(re.sub(r"[^\n]", " ", piece) if kind in kinds_blanked else piece)
        at = end
    out.append(text[at:])
    return "".join(out)


def blank_comments_and_strings(text):
    """The text with comments and literals made blanks, its line breaks kept, so that what
    is left is code at its own offsets."""
    return _blank(text, (COMMENT, LITERAL))


def blank_comments(text):
    """The text with its comments made blanks (line breaks kept) and its literals as they are."""
    return _blank(text, (COMMENT,))


def logical_lines(text):
    """(first line number, text) of each line after joining backslash-ended lines; the
    joined lines' breaks are dropped with their backslashes."""
    out, number, parts, first = [], 0, [], 1
    for raw in text.split("\n"):
        number += 1
        if not parts:
            first = number
        line = raw[:-1] if raw.endswith("\r") else raw
        if line.endswith("\\"):
            parts.append(line[:-1])
            continue
        parts.append(line)
        out.append((first, "".join(parts)))
        parts = []
    if parts:
        out.append((first, "".join(parts)))
    return out


DIRECTIVE = re.compile(r"^[ \t\f\v]*#[ \t\f\v]*(\w+)[ \t\f\v]*(.*?)[ \t\f\v]*$")
HEADER_NAME = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')
DEFINE = re.compile(r"^(\w+)[ \t\f\v]+(.*)$")
IDENTIFIER = re.compile(r"^[A-Za-z_]\w*")


def directives(text):
    """(line number, name, rest, as written) of each directive: its name and the rest with
    comments made blanks and lines joined, and the directive's own text, joined."""
    literal = [(start, end) for start, end, kind in spans(text) if kind == LITERAL]
    code = blank_comments(text)
    found, offset, line_starts = [], 0, {}
    for number, line in enumerate(code.split("\n"), 1):
        line_starts[number] = offset
        offset += len(line) + 1
    written = dict(logical_lines(text))
    for number, line in logical_lines(code):
        m = DIRECTIVE.match(line)
        if not m:
            continue
        # A line of a raw string that starts with '#' is no directive.
        start = line_starts[number]
        hash_at = code.find("#", start)
        inside = bisect.bisect_right(literal, (hash_at, float("inf"))) - 1
        if inside >= 0 and literal[inside][0] <= hash_at < literal[inside][1]:
            continue
        found.append((number, m.group(1), m.group(2), written.get(number, line).strip()))
    return found


def includes(text):
    """(line number, spelling as written, quoted?, target or None) of each include the
    preprocessor reads: `#include`, `#include_next` and `#import`, in any spelling of
    blanks, comments and joined lines; a header named by a macro is followed to the
    file's own #define of it, and is None when the file defines it nowhere."""
    found, defines = [], {}
    for number, name, rest, as_written in directives(text):
        if name == "define":
            m = DEFINE.match(rest)
            if m:
                defines[m.group(1)] = m.group(2).strip()
            continue
        if name not in ("include", "include_next", "import"):
            continue
        written = as_written
        header = HEADER_NAME.match(rest)
        seen = set()
        while not header:
            macro = IDENTIFIER.match(rest)
            if not macro or macro.group(0) not in defines or macro.group(0) in seen:
                break
            seen.add(macro.group(0))
            rest = defines[macro.group(0)]
            header = HEADER_NAME.match(rest)
        if not header:
            found.append((number, written, False, None))
            continue
        quoted = header.group(1) is not None
        target = (header.group(1) if quoted else header.group(2)).strip()
        found.append((number, written, quoted, target))
    return found


# A namespace block's opening (`namespace a::b {`, `inline namespace v1 {`, `namespace {`,
# with attributes), or any other brace; an alias (`namespace fs = ...;`) and a
# using-directive open no block.
NAMESPACE_OR_BRACE = re.compile(
    r"\bnamespace\b\s*(?:\[\[[^\]]*\]\]\s*)*((?:inline\s+)?[A-Za-z_]\w*"
    r"(?:\s*::\s*(?:inline\s+)?[A-Za-z_]\w*)*)?\s*\{|[{}]")
# What a block of another namespace may hold without defining anything in it: the names of
# its types the file uses.
FORWARD_DECLARATION = re.compile(
    r"^(?:template\s*<[^;{}]*>\s*)?(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+"
    r"[A-Za-z_]\w*(?:\s*:\s*[\w:\s]+)?$")


def namespace_blocks(text):
    """(line number, full name, forward declarations only?) of each namespace block that
    holds code of its own, outside the blocks nested in it. The name is the enclosing
    blocks' names joined, `inline` left out; an anonymous block adds nothing to it (code at
    the top level of one has the name ""). A block holding only forward declarations of
    types (`class Session;`, `template <class T> struct Box;`) declares nothing of its own."""
    code = blank_comments_and_strings(text)
    # Directives take no part in the braces: a macro's body may hold a brace of its own.
    code = "\n".join(
        " " * len(line) if line.lstrip(BLANKS).startswith("#") else line
        for line in code.split("\n"))
    blocks, stack = [], []  # stack: (is namespace, block index or None, own code pieces)
    own_start = [0]

    def close_piece(end):
        if stack and stack[-1][0]:
            stack[-1][2].append(code[own_start[0]:end])

    for m in NAMESPACE_OR_BRACE.finditer(code):
        token = m.group(0)
        if token == "}":
            if not stack:
                continue
            if stack[-1][0]:
                close_piece(m.start())
                _, index, pieces = stack.pop()
                blocks[index][2] = "".join(pieces)
                own_start[0] = m.end()
            else:
                stack.pop()
            continue
        if token == "{":
            stack.append((False, None, None))
            continue
        close_piece(m.start())
        names = [n for _, i, _ in stack if i is not None for n in [blocks[i][1]]]
        outer = names[-1] if names else ""
        name = re.sub(r"\binline\s+|\s+", "", m.group(1) or "")
        full = "::".join(part for part in (outer, name) if part)
        line = code.count("\n", 0, m.start()) + 1
        blocks.append([line, full, ""])
        stack.append((True, len(blocks) - 1, []))
        own_start[0] = m.end()
    found = []
    for line, full, own in blocks:
        statements = [s.strip() for s in own.split(";")]
        if not any(statements):
            continue
        forward = all(not s or FORWARD_DECLARATION.match(s) for s in statements)
        found.append((line, full, forward))
    return found
