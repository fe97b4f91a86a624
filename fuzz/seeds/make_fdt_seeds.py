#!/usr/bin/env python3
"""Writes the devicetree seeds of the fdt fuzz target: the trees QEMU's virt
machine makes (GICv2 and GICv3, one and two processors, EL2), dumped by
QEMU itself and cut to their used bytes (QEMU pads its trees to 1 MiB).

  fuzz/seeds/make_fdt_seeds.py        rewrites fuzz/seeds/fdt/*.dtb
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MACHINES = {
    "virt-gicv2": ("virt", []),
    "virt-gicv3": ("virt,gic-version=3", []),
    "virt-smp2": ("virt", ["-smp", "2"]),
    "virt-el2-gicv3": ("virt,virtualization=on,gic-version=3", ["-smp", "2"]),
}


def compact(blob):
    """The tree with totalsize ending at its strings block."""
    off_strings, = struct.unpack_from(">I", blob, 12)
    size_strings, = struct.unpack_from(">I", blob, 32)
    end = off_strings + size_strings
    return blob[:4] + struct.pack(">I", end) + blob[8:end]


def main():
    out = os.path.join(HERE, "fdt")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, (machine, extra) in MACHINES.items():
            dump = os.path.join(tmp, name + ".dtb")
            subprocess.run(["qemu-system-aarch64", "-machine", machine + ",dumpdtb=" + dump,
                            "-cpu", "cortex-a57", "-m", "1G", "-nic", "none", "-display", "none"]
                           + extra, check=True, capture_output=True, timeout=60)
            with open(dump, "rb") as f:
                blob = compact(f.read())
            with open(os.path.join(out, name + ".dtb"), "wb") as f:
                f.write(blob)
            print("%s: %d bytes" % (name, len(blob)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
