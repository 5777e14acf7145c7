#!/usr/bin/env python3
"""The layering check on small generated trees: a good one passes, and each way of crossing
a layer (in each include spelling the preprocessor takes) fails naming the file, the line
and the include as written, as does each namespace that is not its folder's."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-layers.py")
COMPONENTS = "base;feature-flags;engine;desktop"
ENGINE_MODULES = "db;http;handlers;lib"
DESKTOP_MODULES = "core;photos;app"

# A tree that keeps every layer, with the spellings the check must resolve and accept.
GOOD_TREE = {
    "base/error.hpp": "#pragma once\n",
    "base/tests/temp_dir.hpp": "#pragma once\n",
    "engine/db/store.hpp": '#pragma once\n#include "base/error.hpp"\n',
    "engine/db/store.cpp": '#include "engine/db/store.hpp"\n#include <vector>\n',
    "engine/db/deeper/rows.hpp": '#pragma once\n#include "../store.hpp"\n',
    "engine/db/tests/db_fixture.hpp": '#pragma once\n#include "base/tests/temp_dir.hpp"\n',
    "engine/db/tests/store_test.cpp": (
        '#include "db_fixture.hpp"\n#include "engine/lib/run.hpp"\n'
        '#include <gtest/gtest.h>\n'),
    "engine/http/server.hpp": (
        '#pragma once\n#  include "./../db/deeper/rows.hpp"\n'
        '/* Not an include the compiler reads:\n#include "engine/lib/run.hpp"\n*/\n'
        '// #include "engine/lib/run.hpp"\n'
        '// a comment a backslash carries on \\\n#include "engine/lib/run.hpp"\n'
        'const char* kText = R"(\n#include "engine/lib/run.hpp"\n)";\n'
        'const char* kOther = u8R"x(\n#include <engine/lib/run.hpp>\n)x";\n'),
    "engine/handlers/projects.hpp": '#pragma once\n #include <engine/http/server.hpp>\n',
    "engine/lib/run.hpp": '#pragma once\n#include "../handlers/projects.hpp"\n',
    "engine/main.cpp": '#include "engine/lib/run.hpp"\n',
    "engine/tests/engine_child.hpp": '#pragma once\n#include "engine/lib/run.hpp"\n',
    "engine/tests/projects_process_test.cpp": '#include "engine_child.hpp"\n',
    "desktop/core/strict_json.hpp": '#pragma once\n#include "base/error.hpp"\n',
    "desktop/photos/photo_item.hpp": '#pragma once\n#include "../core/strict_json.hpp"\n',
    "desktop/app/commands.hpp": '#pragma once\n#include <desktop/photos/photo_item.hpp>\n',
    "desktop/core/tests/strict_json_test.cpp": '#include "desktop/app/commands.hpp"\n',
    "desktop/tests/fixtures.hpp": '#pragma once\n#include "desktop/app/commands.hpp"\n',
    "desktop/window/main.cpp": '#include "desktop/app/commands.hpp"\n',
    "desktop/window/shoot_window_test.cpp": (
        '#include "desktop/tests/fixtures.hpp"\n#include "desktop/window/window_snapshot.hpp"\n'),
    "desktop/window/window_snapshot.hpp": "#pragma once\n",
    # Namespaces as their folders name them: tavo::<component>, '-' read as '_'; in the
    # engine each folder below it too, its tests/ being the folder's own. A block of another
    # namespace that only names its types, one inside the file's own, an anonymous one, a
    # library's, an alias and a using-directive are all fine.
    "base/uuid.hpp": (
        "#pragma once\nnamespace tavo::base {\nclass Uuid {};\n}  // namespace tavo::base\n"
        "namespace std {\ntemplate <> struct hash<tavo::base::Uuid> {};\n}\n"),
    "base/tests/scratch.hpp": "#pragma once\nnamespace tavo::base::testing {\nstruct Scratch {};\n}\n",
    "feature-flags/flags.hpp": "#pragma once\nnamespace tavo::feature_flags {\nbool on();\n}\n",
    "engine/db/deeper/row_set.hpp": (
        "#pragma once\nnamespace tavo::engine::http {\nclass Server;\n"
        "template <typename T> struct Reply;\nenum class Kind : int;\n}\n"
        "namespace tavo::base { class Uuid; }\n"
        "namespace tavo {\nnamespace engine::db::deeper {\nnamespace {\nint rows = 0;\n}\n"
        "namespace fs = std::filesystem;\nusing namespace tavo::base;\n"
        "struct RowSet { void f() { if (rows) { } } };\n}  // namespace engine::db::deeper\n}\n"
        '// namespace tavo::wrong { int x; }\nconst char* kText = "namespace tavo::wrong {";\n'),
    "engine/http/tests/server_test.cpp": (
        "namespace tavo::engine::http {\nnamespace {\nint port = 0;\n}\n"
        "namespace testing {\nint held = 0;\n}\n}\n"),
    "engine/tests/child.cpp": "namespace tavo::engine {\nint child = 0;\n}\n",
    "desktop/photos/photo_item.cpp": "namespace tavo::desktop {\nint items = 0;\n}\n",
}

# (file written into the good tree, its text, the fault expected: its "file:line: <the
# include as written>" opening and the words that say which line it crosses).
BAD_CASES = [
    ("engine/http/climb.cpp", '#include "../handlers/projects.hpp"\n',
     'engine/http/climb.cpp:1: #include "../handlers/projects.hpp"', "module http includes engine module handlers"),
    ("engine/http/spaced.cpp", '#include "base/error.hpp"\n#  include "engine/handlers/projects.hpp"\n',
     'engine/http/spaced.cpp:2: #  include "engine/handlers/projects.hpp"', "module http includes engine module handlers"),
    ("engine/http/indented.cpp", ' #include "engine/handlers/projects.hpp"\n',
     'engine/http/indented.cpp:1: #include "engine/handlers/projects.hpp"', "module http includes engine module handlers"),
    ("engine/http/tabbed.cpp", '\t#\tinclude\t"engine/lib/run.hpp"\n',
     'engine/http/tabbed.cpp:1: #\tinclude\t"engine/lib/run.hpp"', "module http includes engine module lib"),
    ("engine/http/angled.cpp", '#include <engine/handlers/projects.hpp>\n',
     'engine/http/angled.cpp:1: #include <engine/handlers/projects.hpp>', "module http includes engine module handlers"),
    ("engine/http/unspaced.cpp", '#include"engine/handlers/projects.hpp"\n',
     'engine/http/unspaced.cpp:1: #include"engine/handlers/projects.hpp"', "module http includes engine module handlers"),
    ("engine/db/deeper/dotted.cpp", '#include "./../../lib/run.hpp"\n',
     'engine/db/deeper/dotted.cpp:1: #include "./../../lib/run.hpp"', "module db includes engine module lib"),
    ("engine/db/shared_fixture.cpp", '#include "engine/tests/engine_child.hpp"\n',
     'engine/db/shared_fixture.cpp:1: #include "engine/tests/engine_child.hpp"', "test code included by a source that is not a test"),
    ("engine/db/own_fixture.cpp", '#include "tests/db_fixture.hpp"\n',
     'engine/db/own_fixture.cpp:1: #include "tests/db_fixture.hpp" (engine/db/tests/db_fixture.hpp)', "test code included"),
    ("base/climbing.hpp", '#pragma once\n#include <engine/db/store.hpp>\n',
     'base/climbing.hpp:2: #include <engine/db/store.hpp>', "component base includes component engine"),
    ("engine/db/up_to_desktop.cpp", '#include "../../desktop/core/strict_json.hpp"\n',
     'engine/db/up_to_desktop.cpp:1: #include "../../desktop/core/strict_json.hpp"', "component engine includes component desktop"),
    ("engine/db/missing.cpp", '#include "engine/db/gone.hpp"\n',
     'engine/db/missing.cpp:1: #include "engine/db/gone.hpp"', "names no file in the tree"),
    ("desktop/core/climb.cpp", '#include "../app/commands.hpp"\n',
     'desktop/core/climb.cpp:1: #include "../app/commands.hpp"', "desktop module core includes desktop module app"),
    ("desktop/photos/window.cpp", '# include <desktop/window/window_snapshot.hpp>\n',
     'desktop/photos/window.cpp:1: # include <desktop/window/window_snapshot.hpp>', "includes desktop window"),
    ("desktop/core/tests/reach_test.cpp", '#include "desktop/photos/photo_item.hpp"\n',
     'desktop/core/tests/reach_test.cpp:1: #include "desktop/photos/photo_item.hpp"', "tests of desktop module core include desktop photos"),
    ("desktop/photos/fixture_user.cpp", '#include "../tests/fixtures.hpp"\n',
     'desktop/photos/fixture_user.cpp:1: #include "../tests/fixtures.hpp"', "test code included"),
    # Spellings the preprocessor takes that a reader of lines misses.
    ("engine/http/commented.cpp", '/* the store */ #include "engine/handlers/projects.hpp"\n',
     'engine/http/commented.cpp:1: /* the store */ #include "engine/handlers/projects.hpp"', "module http includes engine module handlers"),
    ("engine/http/inner_comment.cpp", '#/**/include/* x */"engine/lib/run.hpp"\n',
     'engine/http/inner_comment.cpp:1: #/**/include/* x */"engine/lib/run.hpp"', "module http includes engine module lib"),
    ("engine/http/joined.cpp", '#include \\\n  "engine/lib/run.hpp"\n',
     'engine/http/joined.cpp:1: #include   "engine/lib/run.hpp"', "module http includes engine module lib"),
    ("engine/http/joined_hash.cpp", '#\\\ninclude <engine/handlers/projects.hpp>\n',
     'engine/http/joined_hash.cpp:1: #include <engine/handlers/projects.hpp>', "module http includes engine module handlers"),
    ("engine/http/by_macro.cpp", '#define RUN_HEADER "engine/lib/run.hpp"\n#include RUN_HEADER\n',
     'engine/http/by_macro.cpp:2: #include RUN_HEADER', "module http includes engine module lib"),
    ("engine/http/unknown_macro.cpp", '#include SOME_HEADER\n',
     'engine/http/unknown_macro.cpp:1: #include SOME_HEADER', "macro this check cannot follow"),
    ("engine/http/next.cpp", '#include_next <engine/lib/run.hpp>\n',
     'engine/http/next.cpp:1: #include_next <engine/lib/run.hpp>', "module http includes engine module lib"),
    ("engine/http/form_feed.cpp", '#\finclude "engine/lib/run.hpp"\n',
     'engine/http/form_feed.cpp:1: #\finclude "engine/lib/run.hpp"', "module http includes engine module lib"),
    ("engine/http/after_comment.cpp", '// a comment that ends the line\n#include "../lib/run.hpp"\n',
     'engine/http/after_comment.cpp:2: #include "../lib/run.hpp"', "module http includes engine module lib"),
    ("engine/loose.cpp", "", "engine/loose.cpp lies outside every engine module", ""),
    # Namespaces out of their folders'.
    ("engine/db/deeper/flat.hpp", "namespace tavo::engine::db {\nint x = 0;\n}\n",
     "engine/db/deeper/flat.hpp:1: namespace tavo::engine::db in engine/db/deeper/",
     "declare tavo::engine::db::deeper"),
    ("engine/http/tests/moved_test.cpp", "\nnamespace tavo::engine::db {\nint x = 0;\n}\n",
     "engine/http/tests/moved_test.cpp:2: namespace tavo::engine::db", "declare tavo::engine::http"),
    ("engine/handlers/nested.cpp",
     "namespace tavo {\nnamespace engine {\nnamespace http {\nint x = 0;\n}\n}\n}\n",
     "engine/handlers/nested.cpp:3: namespace tavo::engine::http", "declare tavo::engine::handlers"),
    ("engine/handlers/versioned.cpp", "namespace tavo::engine::lib::inline v2 {\nint x = 0;\n}\n",
     "engine/handlers/versioned.cpp:1: namespace tavo::engine::lib::v2", "declare tavo::engine::handlers"),
    ("base/tests/helpers.hpp", "namespace tavo::test_support {\nclass TempDir;\nint x = 0;\n}\n",
     "base/tests/helpers.hpp:1: namespace tavo::test_support", "declare tavo::base"),
    ("desktop/core/outer.cpp", "namespace tavo {\nnamespace desktop {\n}\nvoid loose();\n}\n",
     "desktop/core/outer.cpp:1: namespace tavo in desktop/core/", "declare tavo::desktop"),
    ("feature-flags/similar.cpp", "namespace tavo::feature_flags_extra {\nint x = 0;\n}\n",
     "feature-flags/similar.cpp:1: namespace tavo::feature_flags_extra", "declare tavo::feature_flags"),
    ("desktop/loose.cpp", "", "desktop/loose.cpp lies outside every desktop module", ""),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)


def run_check(root, links="", component_links=""):
    return subprocess.run(
        [sys.executable, CHECK, "--root", root, "--components", COMPONENTS,
         "--engine-modules", ENGINE_MODULES, "--desktop-modules", DESKTOP_MODULES,
         "--engine-links", links, "--component-links", component_links],
        capture_output=True, text=True, check=False)


class CheckLayersTest(unittest.TestCase):
    def test_good_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            result = run_check(root, links="lib>handlers;handlers>db")
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_crossing_fails_naming_file_and_include(self):
        for path, text, fault, why in BAD_CASES:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                write_tree(root, GOOD_TREE)
                write_tree(root, {path: text})
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = [line.strip() for line in result.stderr.split("\n")[1:] if line.strip()]
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(fault), result.stderr)
                self.assertIn(why, lines[0])

    def test_backward_library_link_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            result = run_check(root, links="handlers>db;db>handlers")
            self.assertEqual(result.returncode, 1)
            self.assertIn("engine module db links the library of engine module handlers",
                          result.stderr)
            self.assertNotIn("module handlers links", result.stderr)

    def test_backward_component_link_fails(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, GOOD_TREE)
            forward = "engine:tavo_engine_db>base:tavo_base;desktop:tavo_desktop>engine:tavo_engine_lib"
            self.assertEqual(run_check(root, component_links=forward).returncode, 0)
            result = run_check(root, component_links=forward + ";base:tavo_base>engine:tavo_engine_db")
            self.assertEqual(result.returncode, 1)
            lines = [line.strip() for line in result.stderr.split("\n")[1:] if line.strip()]
            self.assertEqual(lines, ["tavo_base of component base links tavo_engine_db of "
                                     "component engine, listed after it"])

    def test_cycles_count_a_source_and_its_header_as_one_unit(self):
        files = {
            # a.cpp includes b.hpp, b.cpp includes a.hpp: one cycle of two units, though no
            # single file reaches itself. c only includes its own header.
            "base/a.hpp": "#pragma once\n",
            "base/a.cpp": '#include "base/a.hpp"\n#include "b.hpp"\n',
            "base/b.hpp": "#pragma once\n",
            "base/b.cpp": '#include "base/b.hpp"\n#include <base/a.hpp>\n',
            "base/c.hpp": '#pragma once\n#include "a.hpp"\n',
            "base/c.cpp": '#include "c.hpp"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            result = subprocess.run(
                [sys.executable, CHECK, "--root", root, "--components", "base", "--cycles"],
                capture_output=True, text=True, check=True)
            self.assertEqual(result.stdout.splitlines()[0], "2 units: base/a base/b")
            self.assertEqual(result.stdout.splitlines()[-1], "1 include cycles")

    def test_a_cycle_beyond_the_allowed_list_fails(self):
        files = {
            "base/a.hpp": '#pragma once\n#include "b.hpp"\n',
            "base/b.hpp": '#pragma once\n#include "a.hpp"\n',
            "base/c.hpp": '#pragma once\n#include "d.hpp"\n',
            "base/d.hpp": '#pragma once\n',
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            allowed = os.path.join(root, "allowed.txt")
            with open(allowed, "w", encoding="utf-8") as out:
                out.write("# the one known\nbase/a base/b\n")

            def run():
                return subprocess.run(
                    [sys.executable, CHECK, "--root", root, "--components", "base", "--cycles",
                     "--allowed-cycles", allowed], capture_output=True, text=True)

            self.assertEqual(run().returncode, 0)
            # A second cycle, and the known one grown by a unit: both fail, each named.
            write_tree(root, {"base/d.hpp": '#pragma once\n#include "c.hpp"\n'})
            result = run()
            self.assertEqual(result.returncode, 1)
            self.assertIn("2 units: base/c base/d", result.stderr)
            write_tree(root, {"base/d.hpp": "#pragma once\n",
                              "base/b.hpp": '#pragma once\n#include "e.hpp"\n',
                              "base/e.hpp": '#pragma once\n#include "a.hpp"\n'})
            result = run()
            self.assertEqual(result.returncode, 1)
            self.assertIn("3 units: base/a base/b base/e", result.stderr)
            # A known cycle that goes is fine.
            write_tree(root, {"base/e.hpp": "#pragma once\n"})
            self.assertEqual(run().returncode, 0)


if __name__ == "__main__":
    unittest.main()
