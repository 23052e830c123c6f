#!/usr/bin/env python3
"""Checks that every project include stays inside what the including target declares.

Usage: scripts/check-includes.py [--root DIR]

The CMake files are read from the top-level CMakeLists.txt down its add_subdirectory
calls (all branches of an if alike). A target owns the directory tree of a quillmar_library
or quillmar_test call, or the directories of the sources an add_library or add_executable
names; a nested target takes its own subtree, so src/platform_gtk/extension/ belongs to the
page's extension, not to platform_gtk. An include "<dir>/<file>" that is a file under src/
names the library that owns that file.

Rules:
- A library may include itself and the project libraries it names in its own
  target_link_libraries or DEPS, PUBLIC, PRIVATE or INTERFACE alike. A library reached only
  through another library's PUBLIC links does not count: each library states its layer
  in its own CMakeLists.txt, where a reader finds it.
- A program (the application, test and benchmark programs) may also include what its
  libraries pass on through PUBLIC and INTERFACE links: programs sit on top, and CMake
  gives them exactly that.
- The application library (shell) is used by programs only: no library includes or links
  it, declared or not. The libraries it links are kept from it by the cycle rule; this
  rule keeps the others (the desktop shell, the asset table) below it too.
- Headers that are not a library's (test helpers such as tests/storage/session_support.h,
  found through tests/ as quillmar_test sets it up) are read as part of the target that
  includes them.
- The declared links among the project's own targets form no cycle.

Prints every finding with its file and line and exits 1; exits 2 on a CMake file it cannot
read, 0 when all is declared. Python 3 standard library only.
"""

import argparse
import collections
import os
import re
import sys

APPLICATION_LIBRARIES = {"shell"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">\n]+)[">]', re.MULTILINE)
COMMAND_RE = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)[ \t]*\(")
VISIBILITY = {"PUBLIC": "PUBLIC", "INTERFACE": "PUBLIC", "LINK_PUBLIC": "PUBLIC",
              "PRIVATE": "PRIVATE", "LINK_PRIVATE": "PRIVATE"}
# Words of add_library / add_executable / target_sources that are not sources.
NOT_SOURCES = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "UNKNOWN", "PUBLIC",
               "PRIVATE", "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE", "GLOBAL"}


class CMakeError(Exception):
    pass


class Target:
    def __init__(self, name, kind, cmake_file):
        self.name = name
        self.kind = kind  # "library" or "program"
        self.cmake_file = cmake_file
        self.dirs = set()  # the directory trees it owns
        self.sources = set()  # the files it names
        self.links = []  # [(target, "PUBLIC" | "PRIVATE")], the project's own only


def parse_commands(text, path):
    """Yields (command, [arguments]) of a CMake file in order."""
    pos, n = 0, len(text)
    while pos < n:
        c = text[pos]
        if c.isspace():
            pos += 1
            continue
        if c == "#":
            if re.match(r"#\[=*\[", text[pos:pos + 8]):
                raise CMakeError(f"{path}: bracket comments are not read by this check")
            end = text.find("\n", pos)
            pos = n if end < 0 else end + 1
            continue
        m = COMMAND_RE.match(text, pos)
        if not m:
            raise CMakeError(f"{path}:{text.count(chr(10), 0, pos) + 1}: expected a command")
        pos, depth, token, args = m.end(), 1, None, []
        while depth:
            if pos >= n:
                raise CMakeError(f"{path}: {m.group(1)}( is never closed")
            c = text[pos]
            if c == '"':
                end = pos + 1
                while end < n and text[end] != '"':
                    end += 2 if text[end] == "\\" else 1
                token = (token or "") + text[pos + 1:end]
                pos = end + 1
            elif c == "#" and token is None:
                end = text.find("\n", pos)
                pos = n if end < 0 else end
            elif c.isspace() or c in "()":
                if token is not None:
                    args.append(token)
                    token = None
                depth += {"(": 1, ")": -1}.get(c, 0)
                pos += 1
            else:
                token = (token or "") + c
                pos += 1
        yield m.group(1).lower(), args


def read_targets(root):
    """The targets defined by the CMake files under `root`, by name."""
    targets, aliases, later = {}, {}, []
    todo = [root]
    while todo:
        here = todo.pop(0)
        cmake_file = os.path.relpath(os.path.join(here, "CMakeLists.txt"), root)
        with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()

        def expand(word, here=here):
            """The word with the source-directory variables replaced; None when others remain."""
            for var, value in (("PROJECT_SOURCE_DIR", root), ("CMAKE_SOURCE_DIR", root),
                               ("CMAKE_CURRENT_SOURCE_DIR", here),
                               ("CMAKE_CURRENT_LIST_DIR", here)):
                word = word.replace("${" + var + "}", value)
            return None if "${" in word or "$<" in word else word

        def define(name, kind):
            if name in targets:
                raise CMakeError(f"{cmake_file}: {name} is defined twice")
            targets[name] = Target(name, kind, cmake_file)
            return targets[name]

        for command, args in parse_commands(text, cmake_file):
            if not args:
                continue
            if command == "add_subdirectory":
                sub = expand(args[0])
                if sub is not None:
                    todo.append(os.path.normpath(os.path.join(here, sub)))
            elif command in ("quillmar_library", "quillmar_test"):
                library = command == "quillmar_library"
                t = define(("quillmar_" if library else "test_") + args[0],
                           "library" if library else "program")
                t.dirs.add(here)
                if library:
                    aliases["quillmar::" + args[0]] = t.name
                # quillmar_library links its DEPS PUBLIC, quillmar_test PRIVATE.
                in_deps = False
                for a in args[1:]:
                    if a in ("DEPS", "EXCLUDE", "HOOKS"):
                        in_deps = a == "DEPS"
                    elif in_deps:
                        t.links.append((a, "PUBLIC" if library else "PRIVATE"))
            elif command in ("add_library", "add_executable"):
                if "ALIAS" in args:
                    aliases[args[0]] = args[args.index("ALIAS") + 1]
                elif "IMPORTED" not in args:
                    define(args[0], "library" if command == "add_library" else "program")
                    later.append(("target_sources", args, expand, here))
            elif command in ("target_sources", "target_link_libraries"):
                later.append((command, args, expand, here))

    def resolve(name):
        seen = set()
        while name in aliases and name not in seen:
            seen.add(name)
            name = aliases[name]
        return name

    # Links and sources may name targets of later directories.
    for command, args, expand, here in later:
        t = targets.get(resolve(args[0]))
        if t is None:
            continue  # a target the project does not define
        visibility = "PUBLIC"  # the plain signature passes links on
        for word in args[1:]:
            if command == "target_link_libraries":
                if word in VISIBILITY:
                    visibility = VISIBILITY[word]
                elif resolve(word) in targets:
                    t.links.append((resolve(word), visibility))
                continue
            word = expand(word)
            if word is None or word in NOT_SOURCES:
                continue
            file = os.path.normpath(os.path.join(here, word))
            if os.path.isfile(file):
                t.sources.add(file)
                t.dirs.add(os.path.dirname(file))
    for t in targets.values():
        t.links = [(resolve(n), v) for n, v in t.links if resolve(n) in targets]
    return targets


class Project:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.src = os.path.join(self.root, "src")
        self.tests = os.path.join(self.root, "tests")
        self.targets = read_targets(self.root)
        self.file_owners = collections.defaultdict(set)
        self.dir_owners = collections.defaultdict(set)
        for t in self.targets.values():
            for f in t.sources:
                self.file_owners[f].add(t.name)
            for d in t.dirs:
                self.dir_owners[d].add(t.name)

    def owners(self, file):
        """The targets a file belongs to: those naming it, else the deepest owned directory's
        (the benchmark programs share theirs)."""
        if file in self.file_owners:
            return self.file_owners[file]
        d = os.path.dirname(file)
        while True:
            if d in self.dir_owners:
                return self.dir_owners[d]
            if d == self.root or os.path.dirname(d) == d:
                return set()
            d = os.path.dirname(d)

    def display(self, name):
        t = self.targets[name]
        if t.kind == "library":
            inside = sorted(d for d in t.dirs if d.startswith(self.src + os.sep))
            if inside:
                return os.path.relpath(inside[0], self.src)
        return name

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def is_application(self, name):
        return self.display(name) in APPLICATION_LIBRARIES

    def own_files(self, target):
        files = set(target.sources)
        for d in target.dirs:
            for base, subdirs, names in os.walk(d):
                subdirs[:] = sorted(s for s in subdirs
                                    if os.path.join(base, s) not in self.dir_owners)
                files.update(os.path.join(base, n) for n in names
                             if n.endswith(SOURCE_SUFFIXES)
                             and target.name in self.owners(os.path.join(base, n)))
        return files

    def includes(self, target):
        """Yields (file, line, text, library or None) for every include of a header under
        src/ that the target compiles; None when no library owns the header."""
        under_tests = any(d == self.tests or d.startswith(self.tests + os.sep)
                          for d in target.dirs)
        search = [self.tests, self.src] if under_tests else [self.src]
        todo = sorted(self.own_files(target))
        seen = set(todo)
        while todo:
            file = todo.pop(0)
            with open(file, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE_RE.finditer(text):
                path = m.group(2)
                places = ([os.path.dirname(file)] if m.group(1) == '"' else []) + search
                found = next((os.path.normpath(os.path.join(d, path)) for d in places
                              if os.path.isfile(os.path.join(d, path))), None)
                if found is None:
                    continue  # a system or generated header
                if not found.startswith(self.src + os.sep):
                    if found not in seen:  # a helper header: compiled as this target's own
                        seen.add(found)
                        todo.append(found)
                    continue
                line = text.count("\n", 0, m.start()) + 1
                libraries = [o for o in self.owners(found) if self.targets[o].kind == "library"]
                for lib in libraries or [None]:
                    yield file, line, m.group(0).strip(), lib

    def declared(self, target):
        allowed = {target.name} | {n for n, _ in target.links}
        if target.kind == "program":
            todo = [n for n, _ in target.links]
            while todo:
                for n, v in self.targets[todo.pop()].links:
                    if v == "PUBLIC" and n not in allowed:
                        allowed.add(n)
                        todo.append(n)
        return allowed

    def findings(self):
        """{(kind, target, library): [(file, line, text)]}: kind "undeclared" or "application"."""
        out = collections.defaultdict(list)
        for t in sorted(self.targets.values(), key=lambda t: t.name):
            declared = self.declared(t)
            upward = t.kind == "library" and not self.is_application(t.name)
            for n, _ in t.links:
                if upward and self.is_application(n):
                    out[("application", t.name, n)]
            for file, line, text, lib in self.includes(t):
                if lib is None or lib not in declared:
                    out[("undeclared", t.name, lib)].append((file, line, text))
                elif upward and self.is_application(lib):
                    out[("application", t.name, lib)].append((file, line, text))
        return out

    def cycles(self):
        """One closed walk per group of targets that reach each other through links."""
        index, low, stack, on_stack, walks = {}, {}, [], set(), []

        def visit(v):
            index[v] = low[v] = len(index)
            stack.append(v)
            on_stack.add(v)
            for w, _ in self.targets[v].links:
                if w not in index:
                    visit(w)
                    low[v] = min(low[v], low[w])
                elif w in on_stack:
                    low[v] = min(low[v], index[w])
            if low[v] == index[v]:
                group = set()
                while not group or w != v:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.add(w)
                if len(group) > 1 or v in (w for w, _ in self.targets[v].links):
                    walks.append(self.walk(group))

        for v in sorted(self.targets):
            if v not in index:
                visit(v)
        return walks

    def walk(self, group):
        """A shortest way from the group's first member back to itself."""
        start = min(group)
        paths = collections.deque([[start]])
        visited = set()
        while paths:
            path = paths.popleft()
            for w in sorted(w for w, _ in self.targets[path[-1]].links if w in group):
                if w == start:
                    return path + [start]
                if w not in visited:
                    visited.add(w)
                    paths.append(path + [w])
        return [start, start]


def report(project):
    """Prints the findings; True when there is none."""
    found = project.findings()
    heading = {
        "undeclared": "Includes of libraries the including target does not declare:",
        "application": "Libraries using the application library, which only programs use:",
    }
    for kind in ("undeclared", "application"):
        items = sorted((k for k in found if k[0] == kind), key=lambda k: (k[1], k[2] or ""))
        if items:
            print(heading[kind])
        for key in items:
            _, name, lib = key
            t = project.targets[name]
            declared = sorted(project.display(n) for n, _ in t.links)
            what = project.display(lib) if lib else "a header under src/ of no library"
            print(f"  {project.display(name)} -> {what}"
                  f"  ({t.cmake_file} links: {', '.join(declared) or 'nothing of ours'})")
            for file, line, text in found[key]:
                print(f"    {project.rel(file)}:{line}: {text}")
            if not found[key]:
                print("    (a declared link; no include)")
    cycles = project.cycles()
    for walk in cycles:
        print("Cycle among declared links: " + " -> ".join(project.display(n) for n in walk))
    return not found and not cycles


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="the repository (default: the one holding this script)")
    args = parser.parse_args()
    try:
        project = Project(args.root)
    except (CMakeError, OSError, UnicodeDecodeError) as e:
        print(f"check-includes: {e}", file=sys.stderr)
        return 2
    if not report(project):
        return 1
    print(f"check-includes: {len(project.targets)} targets, every include declared, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
