#!/usr/bin/env python3
"""Checks that the loader's layers only look down: no source or header of a
layer includes a header of a layer above it; and that nothing includes
itself round a circle, neither a file nor a module (a source with its
header: a.cc including b.h while b.cc includes a.h is such a circle); and
that every file says its layer in its opening comment, in a line
"// Layer: <what> [<layer>]." (board-only *.target.cc files are in the
layer of their header).

The build passes each layer's sources, bottom first (--layer NAME FILE...).
A header belongs to the layer of the source of the same name; the few
headers without one are listed below. Headers in include/ are the shared
formats, below every layer.

  check_layers.py --src pkg/bootstrap/server/src --layer loader_support a.cc ... --layer ...
"""

import argparse
import os
import re
import sys

# Headers without a source of their own, by the layer they belong to.
HEADER_ONLY = {
    "loader_support": ["page.h", "serial_device.h", "cpu.h", "phys.h"],
    "loader_regions": [],
    "loader_formats": ["module_desc.h", "kernel_info.h", "uart_desc.h"],
    "loader_modules": ["address_map.h", "mbi.h", "module_order.h", "loader_image.h"],
    "loader_platform": ["fw-uefi/efi_api.h", "fw-uefi/efi_state.h", "ARCH-arm64/delay.h"],
    "loader_core": ["startup.h", "runtime.h"],
}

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
        for h in HEADER_ONLY.get(name, []):
            level[h] = i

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
    for f in faults:
        print(f)
    print("%d files in %d layers, %d faults" % (len(level), len(names), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
