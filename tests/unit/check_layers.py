#!/usr/bin/env python3
"""Checks that the loader's layers only look down: no source or header of a
layer includes a header of a layer above it.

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
    "loader_support": ["page.h", "serial_device.h", "ARCH-arm64/cpu.h", "ARCH-arm64/phys.h"],
    "loader_regions": [],
    "loader_formats": ["module_desc.h", "kernel_info.h", "uart_desc.h"],
    "loader_modules": ["address_map.h", "mbi.h", "module_order.h", "loader_image.h"],
    "loader_platform": ["fw-uefi/efi_api.h", "fw-uefi/efi_state.h", "ARCH-arm64/delay.h"],
    "loader_core": ["startup.h", "runtime.h"],
}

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
        for h in HEADER_ONLY.get(name, []):
            level[h] = i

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
