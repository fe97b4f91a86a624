#!/usr/bin/env python3
"""Checks that the loader's layers only look down: no source or header of a
layer includes a header of a layer above it; and that nothing includes
itself round a circle, neither a file nor a module (a source with its
header: a.cc including b.h while b.cc includes a.h is such a circle); and
that every file says its layer in its opening comment, in a line
"// Layer: <what> [<layer>]." (board-only *.target.cc files are in the
layer of their header).

The build passes each layer's files, bottom first (--layer NAME FILE...),
from the one list of them in pkg/bootstrap/server/CMakeLists.txt: its
sources and the headers without a source of their own. A header belongs to
the layer of the source of the same name. Headers in include/ are the
shared formats, below every layer.

With --readme, the layout table of the README is held to the same list:
each layer heading there ("support [loader_support]") names the layer as
the opening comments do, and each file listed under a heading is in it.

  check_layers.py --src pkg/bootstrap/server/src [--readme README.md] --layer loader_support a.cc ... --layer ...
"""

import argparse
import os
import re
import sys

# What each layer is, as the files' opening comments and the README say it.
WHAT = {
    "loader_support": "support",
    "loader_regions": "regions",
    "loader_formats": "format readers",
    "loader_modules": "modules",
    "loader_platform": "platform and board",
    "loader_core": "boot driver",
}


def layer_line(layer):
    return "// Layer: %s [%s]." % (WHAT[layer], layer)


def opening_comment(text):
    lines = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        lines.append(line)
    return lines


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


README_HEADING = re.compile(r"^      (\S.*?) \[(loader_\w+)\]$")
README_FILES = re.compile(r"^        (\S.*)$")
README_FILE = re.compile(r"(?<![\w.])[\w/-]+\.(?:cc|h)\b")


def readme_faults(path, level, names):
    """What the README's layout table says otherwise than the build's list."""
    faults, layer = [], None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            m = README_HEADING.match(line)
            if m:
                layer = m.group(2)
                if layer not in WHAT or m.group(1) != WHAT[layer]:
                    faults.append("README:%d: heading %r, not %r"
                                  % (number, line.strip(), "%s [%s]" % (WHAT.get(layer, "?"), layer)))
                continue
            if layer and not line.startswith("      "):
                layer = None
            m = README_FILES.match(line) if layer else None
            if not m:
                continue
            names_column = re.split(r"\s{2,}", m.group(1))[0]
            for rel in README_FILE.findall(names_column):
                if rel not in level:
                    faults.append("README:%d: %s is in no layer" % (number, rel))
                elif names[level[rel]] != layer:
                    faults.append("README:%d: %s is listed under %s but is in %s"
                                  % (number, rel, layer, names[level[rel]]))
    return faults


def module_of(rel):
    """A source and its header are one module: the path without extension
    (and without the ".target" infix of board-only sources)."""
    return re.sub(r"(\.target)?\.[^./]+$", "", rel)


def circles(graph):
    """One path round each circle that a depth-first walk of graph meets."""
    found, state = [], {}

    def walk(node, path):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                found.append(path[path.index(nxt):] + [nxt])
            elif nxt not in state:
                walk(nxt, path)
        path.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            walk(node, [])
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--src", required=True)
    p.add_argument("--layer", nargs="+", action="append", required=True)
    p.add_argument("--list", action="store_true", help="print each file with its layer")
    p.add_argument("--readme", help="the README whose layout table names the layers")
    a = p.parse_args()
    src = os.path.realpath(a.src)

    level, names = {}, []
    for i, (name, *files) in enumerate(a.layer):
        names.append(name)
        for f in files:
            rel = os.path.relpath(os.path.realpath(f), src)
            level[rel] = i
            header = os.path.splitext(rel)[0] + ".h"
            if os.path.exists(os.path.join(src, header)):
                level.setdefault(header, i)

    # Board-only halves of a module: the layer of its header.
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith(".target.cc"):
                rel = os.path.relpath(os.path.join(root, name), src)
                header = rel[:-len(".target.cc")] + ".h"
                if header in level:
                    level.setdefault(rel, level[header])

    if a.list:
        for rel, own in sorted(level.items()):
            print(rel, names[own])
        return 0

    faults = []
    includes = {}
    for rel, own in sorted(level.items()):
        path = os.path.join(src, rel)
        with open(path) as f:
            text = f.read()
        if layer_line(names[own]) not in opening_comment(text):
            faults.append("%s: its opening comment lacks the line %r"
                          % (rel, layer_line(names[own])))
        for inc in INCLUDE.findall(text):
            target = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if not os.path.exists(os.path.join(src, target)):
                target = os.path.normpath(inc)
            # The shared formats are below every layer; a header that is not
            # in the tree is made by the build (build_info.h).
            if target.startswith("include/") or not os.path.exists(os.path.join(src, target)):
                continue
            includes.setdefault(rel, set()).add(target)
            if target not in level:
                faults.append("%s: includes %s, which is in no layer" % (rel, inc))
            elif level[target] > own:
                faults.append("%s (%s) includes %s (%s), a layer above"
                              % (rel, names[own], inc, names[level[target]]))
    faults += ["include circle among files: " + " -> ".join(c) for c in circles(includes)]
    modules = {}
    for rel, targets in includes.items():
        own = module_of(rel)
        modules.setdefault(own, set()).update(module_of(t) for t in targets if module_of(t) != own)
    faults += ["include circle among modules: " + " -> ".join(c) for c in circles(modules)]
    if a.readme:
        faults += readme_faults(a.readme, level, names)
    for f in faults:
        print(f)
    print("%d files in %d layers, %d faults" % (len(level), len(names), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
