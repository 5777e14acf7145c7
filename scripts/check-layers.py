#!/usr/bin/env python3
"""The include layers of the C++ tree, checked from every include as the compiler reads it.

Every source of the components (.cpp, .hpp, .h, .c, .cc, .inc) is read for its includes in
any spelling the preprocessor takes: spaces before or after the '#', quotes or angle
brackets, a path relative to the including file's folder ('./', '../') or to the
repository root (the one include root the components share). Each include is resolved to
the file in the tree the compiler would open (a quoted one first beside the including file,
then from the root); an include that resolves to no file in the tree is a system or
third-party header, unless it is quoted and spelled from a component's folder, which fails
too (an angle-bracket one may be a system header of the same name: <libraw/libraw.h>). Then:

- components: a file includes only its own component and the components listed before it
  (--components, the order TAVO_COMPONENTS gives);
- engine modules (--engine-modules, TAVO_ENGINE_MODULES): a file belongs to the deepest
  module folder that holds it and includes only its own module and those listed before it;
  a module's tests, benchmarks and fuzz targets, the program's main.cpp and the end-to-end
  tests and benchmarks in engine/tests/ and engine/bench/ may include any module; every
  other file of engine/ lies in a module; --engine-links holds "module>linked" pairs for
  the links between the modules' libraries, which keep the same order;
- desktop modules (--desktop-modules, TAVO_DESKTOP_MODULES): likewise, with desktop/window/
  above every module, and a module's tests, benchmarks and fuzz targets allowed to drive
  their module through the last one (the command table and the tavo: scheme) as the page
  does; no source lies loose in desktop/;
- test code (a file in a tests/, bench/ or fuzz/ folder, or named *_test, *_tests, *_bench,
  *_fuzz) is included only by test code;
- namespaces: each namespace block of the project's (tavo and inside it) with code of its
  own is the folder's namespace or one inside it: tavo::<component> ('-' read as '_'),
  and in engine/ each folder below it as well (engine/scan/project/cloud/ is
  tavo::engine::scan::project::cloud), a tests/, bench/ or fuzz/ folder counting as the
  folder it lies in; a block that only forward-declares types of another is fine;
- links (--component-links, "component:target>component:linked" pairs CMake lists for
  every target of product code): a component links only the components listed before it.

The includes are read by scripts/cpp_source.py as the preprocessor reads them: blanks and
comments anywhere around the '#' and the name, lines joined by a backslash, #include_next
and #import, a header named by a macro the file defines (one it does not is a fault), and
nothing inside a comment or a raw string.

Each fault names the including file and line, the include as written and the file it
resolved to; a namespace's, the file and line, the namespace and the folder's. Exit status 1 when there is a fault, 0 otherwise.

--cycles lists instead the file-level include cycles (a .cpp and the .hpp beside it are one
unit): each group of units that reach each other through includes, with the includes that
join them. Their count is the last line. With --allowed-cycles FILE (a line of
space-separated units a group, '#' starts a comment) it fails instead when a group is not
within one of the file's groups: the cycles left may shrink or go, never grow or multiply.

  scripts/check-layers.py --root . --components "base;data;..." \\
      --engine-modules "db;util;..." --engine-links "scan>db;..." --desktop-modules "core;..."
  scripts/check-layers.py --root . --cycles [--components "base;data;..."]
  scripts/check-layers.py --root . --cycles --allowed-cycles scripts/include-cycles.txt
"""

import argparse
import os
import re
import sys

# The sources, test code and includes as the other checks of scripts/ read them.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpp_source import TEST_FOLDERS, is_test_code, namespace_blocks, read_text  # noqa: E402
from cpp_source import source_files  # noqa: E402
from cpp_source import includes as text_includes  # noqa: E402


# FreeType names its headers by macros of <ft2build.h> (#include FT_FREETYPE_H).
THIRD_PARTY_MACRO = re.compile(r"^#include\s+FT_\w+_H$")


# The component whose folders nest as its namespaces: each folder of the engine is a module,
# or a part of one, named as it lies.
NESTED_NAMESPACES = {"engine"}


def split_list(text):
    return [item for item in (text or "").split(";") if item]


def read_includes(root, path):
    """(line number, spelling as written, quoted?, target or None) for each include."""
    return text_includes(read_text(root, path))


def inside_root(relative):
    return relative != ".." and not relative.startswith("../") and not os.path.isabs(relative)


def resolve(root, including, target, quoted):
    """The file in the tree an include opens, relative to root, or None."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(including), target))
    candidates.append(target)
    for candidate in candidates:
        relative = os.path.normpath(candidate).replace(os.sep, "/")
        if inside_root(relative) and os.path.isfile(os.path.join(root, relative)):
            return relative
    return None


def module_of(path, modules):
    """Index of the deepest module folder holding path (relative to its component), or -1."""
    found, length = -1, -1
    for index, module in enumerate(modules):
        if path.startswith(module + "/") and len(module) > length:
            found, length = index, len(module)
    return found


class Layers:
    def __init__(self, components, engine_modules, desktop_modules):
        self.components = components
        self.engine_modules = engine_modules
        self.desktop_modules = desktop_modules

    def component_of(self, path):
        top = path.split("/", 1)[0]
        return self.components.index(top) if top in self.components else -1

    def placement_faults(self, path):
        """Faults of a file by where it lies, whatever it includes."""
        top, _, inside = path.partition("/")
        if top == "engine" and self.engine_modules:
            if (module_of(inside, self.engine_modules) < 0 and inside != "main.cpp"
                    and not re.match(r"(tests|bench)/", inside)):
                return [f"{path} lies outside every engine module"]
        if top == "desktop" and self.desktop_modules and "/" not in inside:
            return [f"{path} lies outside every desktop module"]
        return []

    def desktop_test_fault(self, path, used):
        """A desktop module's test code reaches its module, the ones before, and the last."""
        modules = self.desktop_modules
        inside, used_inside = path.split("/", 1)[1], used.split("/", 1)[1]
        index, used_index = module_of(inside, modules), module_of(used_inside, modules)
        if used_inside.startswith("window/"):
            used_index = len(modules)
        if index < 0 or used_index <= index or used_index == len(modules) - 1:
            return None
        name = modules[used_index] if used_index < len(modules) else "window"
        return (f"the tests of desktop module {modules[index]} include desktop {name}, "
                f"listed after it (they may reach only the modules before theirs and "
                f"{modules[-1]})")

    def include_fault(self, path, used):
        """Why path may not include used, or None."""
        test_code = is_test_code(path)
        if is_test_code(used) and not test_code:
            return "test code included by a source that is not a test"
        own, other = self.component_of(path), self.component_of(used)
        if own >= 0 and other > own:
            return (f"component {self.components[own]} includes component "
                    f"{self.components[other]}, listed after it")
        top = path.split("/", 1)[0]
        if top != used.split("/", 1)[0]:
            return None
        if test_code:
            # A module's tests may include any module of their component, but for the
            # desktop's, whose reach is their own module's and the last one.
            if top == "desktop" and self.desktop_modules:
                return self.desktop_test_fault(path, used)
            return None
        inside, used_inside = path.split("/", 1)[1], used.split("/", 1)[1]
        if top == "engine" and self.engine_modules:
            modules = self.engine_modules
            index, used_index = module_of(inside, modules), module_of(used_inside, modules)
            if index >= 0 and used_index > index:
                return (f"engine module {modules[index]} includes engine module "
                        f"{modules[used_index]}, listed after it")
        if top == "desktop" and self.desktop_modules:
            modules = self.desktop_modules
            index, used_index = module_of(inside, modules), module_of(used_inside, modules)
            if used_inside.startswith("window/"):
                used_index = len(modules)
            if index >= 0 and used_index > index:
                name = modules[used_index] if used_index < len(modules) else "window"
                return (f"desktop module {modules[index]} includes desktop "
                        f"{'module ' if name != 'window' else ''}{name}, listed after it")
        return None


def folder_namespace(path):
    """The namespace the sources of path's folder declare: tavo::<component> ('-' as '_'),
    and in the engine each folder below it as well; a tests/, bench/ or fuzz/ folder is the
    folder it lies in."""
    top, *folders = path.split("/")[:-1]
    name = "tavo::" + top.replace("-", "_")
    if top in NESTED_NAMESPACES:
        for folder in folders:
            if folder in TEST_FOLDERS:
                break
            name += "::" + folder
    return name


def namespace_faults(root, path):
    """A block of the project's namespaces that is neither the folder's nor one inside it,
    unless it only forward-declares types of another."""
    expected = folder_namespace(path)
    faults = []
    for line, name, forward in namespace_blocks(read_text(root, path)):
        if forward or not (name == "tavo" or name.startswith("tavo::")):
            continue
        if name != expected and not name.startswith(expected + "::"):
            faults.append(f"{path}:{line}: namespace {name} in {path.rsplit('/', 1)[0]}/, "
                          f"whose sources declare {expected} (or a namespace inside it)")
    return faults


def is_component_spelling(target, components):
    top = target.split("/", 1)[0]
    return top in components and "/" in target


def check(root, components, engine_modules, desktop_modules, engine_links, component_links=()):
    layers = Layers(components, engine_modules, desktop_modules)
    faults = []
    for path in source_files(root, components):
        faults.extend(layers.placement_faults(path))
        faults.extend(namespace_faults(root, path))
        for number, written, quoted, target in read_includes(root, path):
            if target is None and THIRD_PARTY_MACRO.search(written):
                continue
            if target is None:
                faults.append(f"{path}:{number}: {written} names its header by a macro this "
                              "check cannot follow (define it in the same file, or name the "
                              "header)")
                continue
            used = resolve(root, path, target, quoted)
            if used is None:
                if quoted and is_component_spelling(target, components):
                    faults.append(f"{path}:{number}: {written} names no file in the tree")
                continue
            why = layers.include_fault(path, used)
            if why:
                faults.append(f"{path}:{number}: {written} ({used}): {why}")
    for pair in component_links:
        own, _, other = pair.partition(">")
        own_component, _, own_target = own.partition(":")
        other_component, _, other_target = other.partition(":")
        if own_component in components and other_component in components:
            if components.index(other_component) > components.index(own_component):
                faults.append(f"{own_target or 'a library'} of component {own_component} links "
                              f"{other_target or 'a library'} of component {other_component}, "
                              "listed after it")
    for pair in engine_links:
        module, _, linked = pair.partition(">")
        if module in engine_modules and linked in engine_modules:
            if engine_modules.index(linked) > engine_modules.index(module):
                faults.append(f"the library of engine module {module} links the library of "
                              f"engine module {linked}, listed after it")
    return faults


def unit_of(path):
    stem, suffix = os.path.splitext(path)
    return stem if suffix in (".cpp", ".hpp", ".h", ".c", ".cc") else path


def include_cycles(root, components):
    """Groups of two or more units that reach each other, each with the includes inside it."""
    edges = {}
    for path in source_files(root, components):
        unit = unit_of(path)
        edges.setdefault(unit, {})
        for _, _, quoted, target in read_includes(root, path):
            used = resolve(root, path, target, quoted) if target else None
            if used is not None and unit_of(used) != unit:
                edges[unit].setdefault(unit_of(used), (path, used))
    # Tarjan's strongly connected components, iteratively: the include chains of a large
    # tree are deeper than Python's recursion limit allows.
    index_of, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index_of:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index_of[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in edges:
                    continue
                if successor not in index_of:
                    index_of[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[unit] = min(low[unit], index_of[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[unit])
            if low[unit] == index_of[unit]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == unit:
                        break
                if len(group) > 1:
                    members = set(group)
                    joins = sorted(
                        edge for member in group for used, edge in edges[member].items()
                        if used in members)
                    groups.append((sorted(group), joins))
    return sorted(groups)


def read_allowed_cycles(path):
    allowed = []
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            units = line.split("#", 1)[0].split()
            if units:
                allowed.append(set(units))
    return allowed


def check_cycles(groups, allowed):
    """1 with every group that lies in no allowed group, each with its joining includes."""
    new = [(members, joins) for members, joins in groups
           if not any(set(members) <= known for known in allowed)]
    if not new:
        return 0
    print("Include cycles beyond the allowed ones:", file=sys.stderr)
    for members, joins in new:
        print(f"  {len(members)} units: " + " ".join(members), file=sys.stderr)
        for path, used in joins:
            print(f"    {path} -> {used}", file=sys.stderr)
    return 1


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=".", help="the repository root (the include root)")
    parser.add_argument("--components", help="component folders, lowest first, ';'-separated")
    parser.add_argument("--engine-modules", default="", help="engine modules, lowest first")
    parser.add_argument("--engine-links", default="", help="'module>linked' library links")
    parser.add_argument("--desktop-modules", default="", help="desktop modules, lowest first")
    parser.add_argument("--component-links", default="",
                        help="'component:target>component:linked' links of product targets")
    parser.add_argument("--cycles", action="store_true", help="list the include cycles")
    parser.add_argument("--allowed-cycles", help="with --cycles: fail on a cycle not listed here")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    components = split_list(args.components)
    if not components:
        if not args.cycles:
            # The layer order lives in CMake's lists; guessed from the folders, every include
            # between components would read as a fault.
            parser.error("the layer check needs --components (and the module lists) in the "
                         "order CMake gives them: run `ctest --test-dir build/test -R "
                         "layers.includes`")
        components = sorted(
            name for name in os.listdir(root)
            if os.path.isfile(os.path.join(root, name, "CMakeLists.txt")))
    if args.cycles:
        groups = include_cycles(root, components)
        if args.allowed_cycles:
            return check_cycles(groups, read_allowed_cycles(args.allowed_cycles))
        for members, joins in groups:
            print(f"{len(members)} units: " + " ".join(members))
            for path, used in joins:
                print(f"  {path} -> {used}")
        print(f"{len(groups)} include cycles")
        return 0
    faults = check(root, components, split_list(args.engine_modules),
                   split_list(args.desktop_modules), split_list(args.engine_links),
                   split_list(args.component_links))
    if faults:
        print("Includes that cross the layers, links and namespaces out of place:",
              file=sys.stderr)
        for fault in faults:
            print("  " + fault, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
