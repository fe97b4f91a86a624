#!/usr/bin/env python3
"""Records the UEFI memory maps the firmwares of QEMU's virt board hand a
UEFI application, for `q9image plan --board generic`.

It builds map_dump.efi (map_dump.c, gnu-efi), boots it under U-Boot and
under edk2 exactly as q9boot-qemu boots an image (the runner's own QEMU
command, the file as EFI/BOOT/BOOTAA64.EFI on its FAT drive, RAM 1 GiB), and
writes what the application found at its start:

  tools/image-tool/plan/firmware/virt-uboot-1g.map   map, stack
  tools/image-tool/plan/firmware/virt-uboot-1g.dtb   the devicetree U-Boot offers
  tools/image-tool/plan/firmware/virt-edk2-1g.map    map, stack (edk2 offers ACPI)

The application's own image is shown as free memory (a loader's image takes
its place), neighbouring ranges of one type merged. Then it checks that the
placement rules below, applied to the written maps, give the load addresses
measured for loader images of four sizes: the planner's rules (q9image plan
--placement-of, on the boards' facts in board-facts.txt), so the build tree's
q9image-plan is needed (Q9_BUILD_DIR, else build/).

  record_virt_maps.py           record, write, check
  record_virt_maps.py --check   check the written maps only (no QEMU)
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from efi_app import build_app  # noqa: E402  (beside this script)
from q9run import facts  # noqa: E402
from q9run.boards import command_line  # noqa: E402

OUT = os.path.join(ROOT, "tools", "image-tool", "plan", "firmware")
RAM = "1G"
BOARDS = ("virt-uboot", "virt-edk2")
PACKAGES = {"virt-uboot": ("u-boot-qemu", "qemu-system-arm"),
            "virt-edk2": ("qemu-efi-aarch64", "qemu-system-arm")}
TIMEOUT = 300
PAGE = 4096
CONVENTIONAL = "conventional"

# Load addresses at RAM 1 GiB: (board, image, SizeOfImage, file size,
# base). m0..m100: the generic loader image filled with the generic
# stand-ins and one module of 0, 1, 16 or 100 MiB; its files are
# SizeOfImage long. pad: map_dump.efi with its file padded, each on one side
# of a bound: edk2's file buffer just fits its bin or not, a page more or
# not; U-Boot's choice does not depend on the file. small: map_dump.efi
# built with 8 KiB buffers, small enough for edk2's loader-code bin.
MEASURED = (
    ("virt-uboot", "none", 0x2b000, 0x2b000, 0x7dd72000),
    ("virt-uboot", "m1", 0x12b000, 0x12b000, 0x7dc72000),
    ("virt-uboot", "m16", 0x102b000, 0x102b000, 0x7cd72000),
    ("virt-uboot", "m100", 0x642b000, 0x642b000, 0x77972000),
    ("virt-edk2", "none", 0x2b000, 0x2b000, 0x7c405000),
    ("virt-edk2", "m1", 0x12b000, 0x12b000, 0x7c305000),
    ("virt-edk2", "m16", 0x102b000, 0x102b000, 0x7b405000),
    ("virt-edk2", "m100", 0x642b000, 0x642b000, 0x6fbd9000),
    ("virt-uboot", "pad", 0x32e00, 0x6400000, 0x7dd6a000),
    ("virt-edk2", "pad", 0x32e00, 0x1fdbfd8, 0x7c3fd000),
    ("virt-edk2", "pad", 0x32e00, 0x1fdbfd9, 0x7a420000),
    ("virt-edk2", "pad", 0x32e00, 0x20fffd8, 0x7a2fd000),
    ("virt-edk2", "pad", 0x32e00, 0x20fffd9, 0x7a2fc000),
    ("virt-edk2", "small", 0xee00, 0xee00, 0x7c735000),
)

def pages(size):
    return (size + PAGE - 1) // PAGE


# --- recording ---------------------------------------------------------------

def record(app, board, tmp):
    """Boots app on board; returns the application's map.txt text and its
    devicetree (bytes or None)."""
    cmd = command_line(tmp, app, board=board, ram=RAM)
    with open(os.path.join(tmp, "console.log"), "wb") as log:
        qemu = subprocess.Popen(cmd, cwd=tmp, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
        try:
            rc = qemu.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            qemu.kill()
            qemu.wait()
            raise SystemExit("%s: no result within %d s (console: %s)" % (board, TIMEOUT, log.name))
    if rc != 0:
        raise SystemExit("%s: map_dump ended with %d (console: %s)" % (board, rc, log.name))
    with open(os.path.join(tmp, "map.txt")) as f:
        text = f.read()
    dtb = None
    if os.path.exists(os.path.join(tmp, "fdt.dtb")):
        with open(os.path.join(tmp, "fdt.dtb"), "rb") as f:
            dtb = f.read()
    return text, dtb


def parse_map(text):
    """(ranges [(first, last, type)], stack or None, comment lines)."""
    ranges, stack, comments = [], None, []
    for line in text.splitlines():
        words = line.split("#")[0].split()
        if "#" in line:
            comments.append(line[line.index("#") + 1:].strip())
        if not words:
            continue
        if words[0] == "stack":
            stack = int(words[1], 16)
        elif words[0] == "devicetree":
            continue
        else:
            ranges.append((int(words[0], 16), int(words[1], 16), words[2]))
    return ranges, stack, comments


def dump_image(comments):
    """(base, size) of the dump application's image from its comment line."""
    for c in comments:
        words = c.split()
        if len(words) == 3 and words[0] == "image":
            return int(words[1], 16), int(words[2], 16)
    raise SystemExit("map_dump wrote no image line")


def set_range(ranges, first, last, kind):
    """ranges with [first, last] of kind, sorted, neighbours of one type
    merged."""
    out = []
    for a, b, t in ranges:
        if b < first or a > last:
            out.append((a, b, t))
            continue
        if a < first:
            out.append((a, first - 1, t))
        if b > last:
            out.append((last + 1, b, t))
    out.append((first, last, kind))
    out.sort()
    merged = []
    for a, b, t in out:
        if merged and merged[-1][2] == t and merged[-1][1] + 1 == a:
            merged[-1] = (merged[-1][0], b, t)
        else:
            merged.append((a, b, t))
    return merged


def versions(board):
    out = subprocess.run(["dpkg-query", "-W"] + list(PACKAGES[board]), stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    return [" ".join(line.split()) for line in out.splitlines()]


def map_text(board, ranges, stack, image, dtb_at):
    firmware = "U-Boot" if board == "virt-uboot" else "edk2 (AAVMF)"
    head = [
        "%s-1g.map: the UEFI memory map %s hands a UEFI application on QEMU's" % (board, firmware),
        "virt board with 1 GiB of RAM, booted as q9boot-qemu --board %s boots an" % board,
        "image (EFI/BOOT/BOOTAA64.EFI on the runner's FAT drive)%s." % (
            ", under -icount shift=0" if board == "virt-edk2" else ""),
        "Recorded by tools/firmware-record/record_virt_maps.py (map_dump.efi read",
        "the map at its start); packages:",
    ] + ["  " + v for v in versions(board)] + [
        "The recording application's image (0x%x, 0x%x bytes) is shown as" % image,
        "conventional: a loader's image takes its place. Neighbouring ranges of",
        "one type are merged. The stack is where the application's frame lay.",
    ]
    if dtb_at is not None:
        head.append("The devicetree line says where %s-1g.dtb lay." % board)
    lines = ["# " + h for h in head]
    lines += ["0x%x 0x%x %s" % r for r in ranges]
    lines.append("stack 0x%x" % stack)
    if dtb_at is not None:
        lines.append("devicetree 0x%x" % dtb_at)
    return "\n".join(lines) + "\n"


def write_board(app, board, tmp):
    text, dtb = record(app, board, tmp)
    ranges, stack, comments = parse_map(text)
    base, size = dump_image(comments)
    ranges = set_range(ranges, base, base + pages(size) * PAGE - 1, CONVENTIONAL)
    dtb_at = None
    for c in comments:
        if c.startswith("fdt "):
            dtb_at = int(c.split()[1], 16)
    with open(os.path.join(OUT, board + "-1g.map"), "w") as f:
        f.write(map_text(board, ranges, stack, (base, size), dtb_at))
    if dtb is not None:
        with open(os.path.join(OUT, board + "-1g.dtb"), "wb") as f:
            f.write(dtb)
    print("%s: %d ranges, stack 0x%x, dump image 0x%x%s" % (
        board, len(ranges), stack, base, ", devicetree %d bytes" % len(dtb) if dtb else ""))


# --- the placement rules -----------------------------------------------------
# They are the planner's (q9image plan, plan_virt_firmware.cc, on the
# parameters in board-facts.txt beside the maps): the check asks it.


def planner():
    """q9image-plan of the build tree (Q9_BUILD_DIR, else ROOT/build)."""
    path = os.path.join(os.environ.get("Q9_BUILD_DIR", os.path.join(ROOT, "build")),
                        "tools", "image-tool", "q9image-plan")
    if not os.access(path, os.X_OK):
        raise SystemExit("%s is not built: build the tree first (./q9 build)" % path)
    return path


def predict(board, size_of_image, file_size):
    """Where the planner says board's firmware loads an image of
    size_of_image bytes read from a file of file_size bytes, on the written
    map; None where it finds no room."""
    r = subprocess.run([planner(), "--board", "generic", "--firmware", board[len("virt-"):],
                        "--firmware-map", os.path.join(OUT, board + "-1g.map"),
                        "--placement-of", "0x%x,0x%x" % (size_of_image, file_size)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                       timeout=60)
    return int(r.stdout, 16) if r.returncode == 0 else None


def check():
    """Compares the planner's addresses with the measured ones, and the
    written devicetree address with the boards' facts; False on a
    mismatch."""
    good = True
    print("%-10s %-5s %-11s %-11s %-10s %s" % ("firmware", "image", "SizeOfImage", "file",
                                               "planned", "measured"))
    for board, image, size, file_size, measured in MEASURED:
        got = predict(board, size, file_size)
        mark = "" if got == measured else "  MISMATCH"
        good &= got == measured
        print("%-10s %-5s 0x%-9x 0x%-9x 0x%-8x 0x%x%s" % (board, image, size, file_size,
                                                       got or 0, measured, mark))
    with open(os.path.join(OUT, "virt-uboot-1g.map")) as f:
        written = [int(l.split()[1], 16) for l in f if l.startswith("devicetree ")]
    fact = facts.number("uboot.devicetree-address")
    if written != [fact]:
        print("virt-uboot-1g.map: devicetree at %s, the boards' facts say 0x%x  MISMATCH"
              % (", ".join("0x%x" % w for w in written) or "no address", fact))
        good = False
    return good


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--check", action="store_true", help="check the written maps only")
    a = p.parse_args()
    if not a.check:
        os.makedirs(OUT, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="q9fwmap-") as tmp:
            app = build_app(tmp, os.path.join(HERE, "map_dump.c"))
            for board in BOARDS:
                run_dir = os.path.join(tmp, board)
                os.makedirs(run_dir)
                write_board(app, board, run_dir)
    if not check():
        print("the planner's placement rules do not give the measured addresses")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
