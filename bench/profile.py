#!/usr/bin/env python3
"""Where a boot's instructions go: boots the demo payload (the stand-in
kernel, root pager and root task) with "-noserial" on the emulated ZCU102
under `-icount shift=0`, has QEMU log every translated block and every block
executed inside the loader image and the test firmware (`-d
exec,nochain,in_asm` with `-dfilter` on the two ranges), and prints how the
boot's counted instructions divide between the loader, the firmware's
services and the rest, then the instructions per function (bootstrap.elf's,
and fw.elf's marked "fw:"), most first. The firmware's blocks count from the
loader's first one on: what the firmware does before it is not the boot.

    python3 bench/profile.py --build build [--options "-noserial"] [--top 25]
"""
import argparse
import bisect
import collections
import os
import re
import struct
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOAD_ADDRESS = 0x40000000   # the harness's default load address
IMAGE_WINDOW = 0x100000     # the loader's code and data lie within this


def symbols(elf, base=0, prefix=""):
    """(address, name) of the functions of elf, at base plus their address."""
    out = subprocess.run(["aarch64-linux-gnu-nm", "-n", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] and parts[1] in "tTW":
            table.append((base + int(parts[0], 16), prefix + parts[2]))
    return table


def load_range(elf):
    """[first, end) of the loadable segments of an ELF file linked where it runs."""
    with open(elf, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    spans = []
    for i in range(phnum):
        p_type, = struct.unpack_from("<I", data, phoff + i * phentsize)
        vaddr, = struct.unpack_from("<Q", data, phoff + i * phentsize + 16)
        memsz, = struct.unpack_from("<Q", data, phoff + i * phentsize + 40)
        if p_type == 1 and memsz:
            spans.append((vaddr, vaddr + memsz))
    return min(b for b, _ in spans), max(e for _, e in spans)


def executed_instructions(trace_path, loader):
    """Instructions executed per block start, from the loader's first block
    on. A block translated again (QEMU does so for a device access under
    -icount) counts with the size of its latest translation."""
    size, executed, first, started = {}, collections.Counter(), None, False
    with open(trace_path, errors="replace") as f:
        for line in f:
            if line.startswith("IN:"):
                first = None
                continue
            m = re.match(r"0x([0-9a-f]+):\s", line)
            if m:
                pc = int(m.group(1), 16)
                if first is None:
                    first, size[pc] = pc, 0
                size[first] += 1
                continue
            m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
            if m:
                pc = int(m.group(1), 16)
                started = started or loader[0] <= pc < loader[1]
                if started:
                    executed[pc] += size.get(pc, 1)
    return executed


def per_function(executed, table):
    addresses = [a for a, _ in table]
    result = collections.Counter()
    for pc, n in executed.items():
        i = bisect.bisect_right(addresses, pc) - 1
        result[table[i][1] if i >= 0 else "?"] += n
    return result


def share(executed, span):
    return sum(n for pc, n in executed.items() if span[0] <= pc < span[1])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--options", default="-noserial", help="loader options besides -modaddr")
    p.add_argument("--top", type=int, default=25)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    arm64 = os.path.join(build, "arm64")
    os.environ.setdefault("Q9_SOURCE_DIR", SOURCE)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", arm64)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "emulator"))
    import harness

    payloads = os.path.join(arm64, "payloads", "zcu102")
    elf = os.path.join(arm64, "pkg", "bootstrap", "server", "bootstrap.elf")
    with tempfile.TemporaryDirectory(prefix="q9-profile-") as work:
        image = os.path.join(work, "demo.efi")
        subprocess.run([os.path.join(build, "tools", "image-tool", "q9image"), "build", "-o", image,
                        "--loader", harness.LOADER_IMAGE,
                        "--cmdline", ("bootstrap -modaddr 0x01100000 " + a.options).strip(),
                        # Named by their file names, as in bench/run.py: the
                        # figures do not depend on where the tree lies.
                        "--kernel", os.path.join(payloads, "kernel.elf"), "--as", "kernel.elf",
                        "--pager", os.path.join(payloads, "root-pager.elf"), "--as", "root-pager.elf",
                        "--roottask", os.path.join(payloads, "root-task.elf"), "--as", "root-task.elf"],
                       check=True, timeout=120)
        trace = os.path.join(work, "exec.log")
        loader = (LOAD_ADDRESS, LOAD_ADDRESS + IMAGE_WINDOW)
        firmware_elf = harness.locate.firmware()
        firmware = load_range(firmware_elf)
        r = harness.run(image, timeout=300, icount=True, ram="2G",
                        extra_args=["-d", "exec,nochain,in_asm", "-D", trace, "-dfilter",
                                    "0x%x..0x%x,0x%x..0x%x" % (loader[0], loader[1] - 1,
                                                               firmware[0], firmware[1] - 1)])
        cost = re.search(r"boot cost: (\d+) ticks", r.log)
        freq = re.search(r"frequency (\d+) Hz", r.log)
        if r.outcome != "exit" or not cost or not freq:
            sys.exit("profile: the boot did not reach the stand-in kernel (%s)" % r.outcome)
        executed = executed_instructions(trace, loader)
        result = per_function(executed, sorted(symbols(elf, LOAD_ADDRESS) +
                                                   symbols(firmware_elf, 0, "fw: ")))
    boot = int(cost.group(1)) * 1e9 / int(freq.group(1))  # one instruction per nanosecond
    in_loader, in_firmware = share(executed, loader), share(executed, firmware)
    print("boot: %d instructions (counter): %d in the loader image (%.1f%%), %d in the test firmware's "
          "services (%.1f%%), %d not in the trace (the counter's resolution, the stand-in kernel up to its "
          "counter read; less than 0 where blocks cut short by a device access count whole)" % (boot, in_loader, 100.0 * in_loader / boot, in_firmware, 100.0 * in_firmware / boot,
                           boot - in_loader - in_firmware))
    total = in_loader + in_firmware
    for name, n in result.most_common(a.top):
        print("%10d  %5.1f%%  %s" % (n, 100.0 * n / total, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
