#!/usr/bin/env python3
"""The symbol check on objects compiled here: a parse the text check cannot see by its
spelling (`in >> j`, a macro) fails naming the object and its source; an allowed source, a
unity batch holding one, a test target and a source that only writes JSON pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-json-symbols.py")
COMPILER = shutil.which("clang++-19") or shutil.which("clang++") or shutil.which("c++")

SOURCES = {
    "engine/http/streamed.cpp": (
        "#include <istream>\n#include <nlohmann/json.hpp>\n"
        "nlohmann::json read(std::istream& in) {\n  nlohmann::json j;\n  in >> j;\n  return j;\n}\n"),
    "engine/http/by_macro.cpp": (
        "#include <nlohmann/json.hpp>\n#define READ(t) nlohmann::json::parse(t)\n"
        "nlohmann::json read(const char* t) { return READ(t); }\n"),
    "engine/http/writes.cpp": (
        "#include <string>\n#include <nlohmann/json.hpp>\n"
        "std::string write(int n) { return nlohmann::json{{\"n\", n}}.dump(); }\n"),
    "engine/http/own.cpp": (
        "#include <nlohmann/json.hpp>\n"
        "nlohmann::json again(const nlohmann::json& v) { return nlohmann::json::parse(v.dump()); }\n"),
}


def compile_into(root, build, source, obj):
    """Compiles root/source to build/obj (a path inside the build folder)."""
    full = os.path.join(build, obj)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    subprocess.run([COMPILER, "-std=c++20", "-O0", "-c", os.path.join(root, source), "-o", full],
                   check=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run_check(root, build, allowed_text):
    allowed = os.path.join(root, "allowed.txt")
    write(allowed, allowed_text)
    return subprocess.run([sys.executable, CHECK, "--build", build, "--root", root,
                           "--allowed", allowed], capture_output=True, text=True, check=False)


@unittest.skipIf(COMPILER is None, "no C++ compiler")
class CheckJsonSymbolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "src")
        cls.objs = os.path.join(cls.tmp.name, "objs")
        for path, text in SOURCES.items():
            write(os.path.join(cls.root, path), text)
            compile_into(cls.root, cls.objs, path, os.path.basename(path) + ".o")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def build_with(self, build, objects):
        """A build folder holding the given objects: {path in build: compiled source}."""
        for path, source in objects.items():
            os.makedirs(os.path.dirname(os.path.join(build, path)), exist_ok=True)
            shutil.copy(os.path.join(self.objs, os.path.basename(source) + ".o"),
                        os.path.join(build, path))

    def test_a_parse_by_any_spelling_fails_naming_its_object(self):
        allowed = "engine/http/own.cpp: json::parse(v.dump()) -- a value of this process\n"
        for source in ("engine/http/streamed.cpp", "engine/http/by_macro.cpp"):
            name = os.path.basename(source)
            with self.subTest(source=source), tempfile.TemporaryDirectory() as build:
                self.build_with(build, {
                    f"engine/http/CMakeFiles/tavo_engine_http.dir/{name}.o": source,
                    "engine/http/CMakeFiles/tavo_engine_http.dir/own.cpp.o": "engine/http/own.cpp",
                    "engine/http/CMakeFiles/tavo_engine_http.dir/writes.cpp.o":
                        "engine/http/writes.cpp",
                })
                result = run_check(self.root, build, allowed)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertTrue(lines[0].startswith(
                    f"engine/http/CMakeFiles/tavo_engine_http.dir/{name}.o ({source}): "
                    "instantiates the JSON library's parser"), lines[0])

    def test_allowed_sources_batches_and_test_targets_pass(self):
        allowed = "engine/http/own.cpp: json::parse(v.dump()) -- a value of this process\n"
        with tempfile.TemporaryDirectory() as build:
            unity = "engine/http/CMakeFiles/tavo_engine_http.dir/Unity/unity_0_cxx.cxx"
            write(os.path.join(build, unity),
                  f'#include "{os.path.join(self.root, "engine/http/own.cpp")}"\n'
                  f'#include "{os.path.join(self.root, "engine/http/streamed.cpp")}"\n')
            self.build_with(build, {
                unity + ".o": "engine/http/streamed.cpp",
                "engine/http/CMakeFiles/tavo_engine_http.dir/writes.cpp.o": "engine/http/writes.cpp",
                "engine/http/CMakeFiles/engine_http_tests.dir/streamed.cpp.o":
                    "engine/http/streamed.cpp",
            })
            result = run_check(self.root, build, allowed)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            # Without its allowed member the batch fails.
            result = run_check(self.root, build, "")
            self.assertEqual(result.returncode, 1)
            self.assertIn("Unity/unity_0_cxx.cxx.o (engine/http/own.cpp, engine/http/streamed.cpp)",
                          result.stdout)

    def test_a_build_without_objects_fails(self):
        with tempfile.TemporaryDirectory() as build:
            result = run_check(self.root, build, "")
            self.assertEqual(result.returncode, 1)
            self.assertIn("no object file of product code", result.stdout)


if __name__ == "__main__":
    unittest.main()
