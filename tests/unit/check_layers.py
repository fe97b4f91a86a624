#!/usr/bin/env python3
"""Checks that the loader's layers only look down: no source or header of a
layer includes a header of a layer above it.

The build passes each layer's files, bottom first (--layer NAME FILE...),
from the one list of them in pkg/bootstrap/server/CMakeLists.txt: its
sources and the headers without a source of their own. A header belongs to
the layer of the source of the same name. Headers in include/ are the
shared formats, below every layer.

  check_layers.py --src pkg/bootstrap/server/src --layer loader_support a.cc ... --layer ...
"""

import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--src", required=True)
    p.add_argument("--layer", nargs="+", action="append", required=True)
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

    faults = []
    for rel, own in sorted(level.items()):
        path = os.path.join(src, rel)
        with open(path) as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            target = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if not os.path.exists(os.path.join(src, target)):
                target = os.path.normpath(inc)
            # The shared formats are below every layer; a header that is not
            # in the tree is made by the build (build_info.h).
            if target.startswith("include/") or not os.path.exists(os.path.join(src, target)):
                continue
            if target not in level:
                faults.append("%s: includes %s, which is in no layer" % (rel, inc))
            elif level[target] > own:
                faults.append("%s (%s) includes %s (%s), a layer above"
                              % (rel, names[own], inc, names[level[target]]))
    for f in faults:
        print(f)
    print("%d files in %d layers, %d faults" % (len(level), len(names), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
