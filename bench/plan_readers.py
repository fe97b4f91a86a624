#!/usr/bin/env python3
"""How q9image plan's readers of maps and logs grow with their size.

Plans the generic board's image of the build tree with a firmware map of
1 GiB of RAM and N one-page ranges in it (the model merges them into one
RAM range, so the boot runs to the kernel start) and with a boot log of
the same RAM and N RAM lines of one page (--firmware-from-log), for N of 1,000, 10,000 and 100,000, and prints the
wall-clock seconds of each plan (best of three). Readers that are linear
in their input take ten times as long for ten times the lines; a reader
quadratic in them a hundred times. Figures only: nothing here fails
because a machine is slow.

    bench/plan_readers.py [BUILD_DIR]
"""
import os
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = (1000, 10000, 100000)
PAGE = 0x1000
RAM_FIRST, RAM_LAST = 0x40000000, 0x7fffffff  # 1 GiB, which the N pages lie in


def map_text(lines):
    out = ["0x%x 0x%x conventional\n" % (RAM_FIRST, RAM_LAST)]
    for i in range(lines):
        first = RAM_FIRST + i * PAGE
        out.append("0x%x 0x%x conventional\n" % (first, first + PAGE - 1))
    return "".join(out)


def log_text(template, lines):
    """The boot log of a plan with 1 GiB of RAM, and lines RAM lines of a
    page each across the same RAM."""
    ram = "  RAM: %016x - %016x: 1048576kB\n" % (RAM_FIRST, RAM_LAST) + "".join("  RAM: %016x - %016x: 4kB\n" % (RAM_FIRST + i * PAGE, RAM_FIRST + i * PAGE + PAGE - 1)
                  for i in range(lines))
    return ram + template


def seconds(cmd):
    best = None
    for _ in range(3):
        start = time.monotonic()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           timeout=600)
        took = time.monotonic() - start
        if r.returncode not in (0, 1):
            raise SystemExit("%s: %s" % (" ".join(cmd), r.stderr.strip()))
        best = took if best is None else min(best, took)
    return best


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    tool = os.path.join(build, "tools", "image-tool", "q9image")
    payloads = os.path.join(build, "arm64", "payloads", "generic")
    with tempfile.TemporaryDirectory(prefix="q9-bench-readers-") as d:
        image = os.path.join(d, "generic.efi")
        r = subprocess.run([tool, "build", "-o", image, "--board", "generic", "--kernel", "kernel.elf",
                            "--pager", "root-pager.elf", "--roottask", "root-task.elf"],
                           cwd=payloads, capture_output=True, text=True, timeout=120)
        if r.returncode:
            raise SystemExit("q9image build: " + r.stderr)
        r = subprocess.run([tool, "plan", image, "--board", "generic", "--log"], capture_output=True,
                           text=True, timeout=120)
        if r.returncode:
            raise SystemExit("q9image plan: " + r.stderr)
        template = r.stdout[r.stdout.index("Regions of list 'regions'"):]
        print("%-34s %10s %10s" % ("reader", "lines", "seconds"))
        for lines in SIZES:
            path = os.path.join(d, "fw.map")
            with open(path, "w") as f:
                f.write(map_text(lines))
            took = seconds([tool, "plan", image, "--board", "generic", "--firmware-map", path])
            print("%-34s %10d %10.3f" % ("firmware map (--firmware-map)", lines, took))
        for lines in SIZES:
            path = os.path.join(d, "boot.log")
            with open(path, "w") as f:
                f.write(log_text(template, lines))
            took = seconds([tool, "plan", image, "--board", "generic", "--firmware-from-log", path])
            print("%-34s %10d %10.3f" % ("boot log (--firmware-from-log)", lines, took))


if __name__ == "__main__":
    main()
