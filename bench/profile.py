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

With --generic the same for bootstrap-generic.efi under U-Boot on virt, as
bench/generic.py measures it: a probe run with the console on tells where
U-Boot loads the image, the traced run counts from efi_main's counter read,
what the boot spends outside the image (in U-Boot's services) is the
line "firmware", and the boot is summed up by groups (the devicetree
reader, the C library, the rest of the loader, U-Boot), as bench/generic.py
reports it.

With --generic --firmware-callers it traces U-Boot too, from efi_main to
the kernel's entry (QEMU's gdb stub stops there and switches the log on and
off), and charges what runs outside the image, and the C library's
routines, to the loader function that called them.

    python3 bench/profile.py --build build [--options "-noserial"] [--top 25] [--generic [--firmware-callers]]
"""
import argparse
import bisect
import collections
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from elf_segments import load_segments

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
    spans = [(vaddr, vaddr + memsz) for vaddr, _, memsz in load_segments(elf)]
    return min(b for b, _ in spans), max(e for _, e in spans)


def trace_blocks(trace_path):
    """(block start, instructions) of every block executed, in order: a
    block translated again (QEMU does so for a device access under -icount)
    counts with the size of its latest translation."""
    size, first = {}, None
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
                yield pc, size.get(pc, 1)


def executed_instructions(trace_path, loader):
    """Instructions executed per block start, from the loader's first block on."""
    executed, started = collections.Counter(), False
    for pc, n in trace_blocks(trace_path):
        started = started or loader[0] <= pc < loader[1]
        if started:
            executed[pc] += n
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


def print_profile(boot, result, top, load_address=LOAD_ADDRESS):
    total = sum(result.values())
    print("boot: %d instructions (counter), %d of them inside the loader image" % (boot, total))
    if load_address != LOAD_ADDRESS:
        print("      the image at 0x%x; %d outside it (firmware)" % (load_address, boot - total))
    for name, n in result.most_common(top):
        print("%10d  %5.1f%%  %s" % (n, 100.0 * n / total, name))


def generic_profile(build, options):
    """The generic image under U-Boot: the image's load address from a probe
    run, then the traced run with the stand-in kernel told where the start
    counter lies. (boot instructions, per-function Counter, load address)."""
    sys.path.insert(0, os.path.join(SOURCE, "bench"))
    import generic
    import run as bench_run
    loader, elves = generic.generic_files(build)
    payload = bench_run.Payload("demo", elves, [])
    with tempfile.TemporaryDirectory(prefix="q9-profile-") as work:
        bench = generic.Generic_bench(build, work, 600, loader)
        floor = (0, 0, 0, 0, 0)
        probe = bench.boot(bench.image(loader, payload, bench.probe_options(options), floor, "probe"), payload)
        mark = bench.start_mark(probe)
        base = mark - bench.mark_offset
        image = bench.image(loader, payload, options, floor, "measured", mark)
        trace = os.path.join(work, "exec.log")
        r = bench.harness.run(image, board=bench.board, timeout=600, icount=True, ram=bench.ram,
                              extra_args=["-d", "exec,nochain,in_asm", "-D", trace, "-dfilter",
                                          "0x%x..0x%x" % (base, base + IMAGE_WINDOW)])
        text = r.log + r.stderr
        cost, freq = re.search(r"boot cost: (\d+) ticks", text), re.search(r"frequency (\d+) Hz", text)
        if r.outcome != "exit" or not cost or not freq:
            sys.exit("profile: the boot did not reach the stand-in kernel (%s)" % r.outcome)
        executed = executed_instructions(trace, (base, base + IMAGE_WINDOW))
        result = per_function(executed, symbols(os.path.splitext(loader)[0] + ".elf", base))
    return int(cost.group(1)) * 1e9 / int(freq.group(1)), result, base


class Gdb_stub:
    """Just enough of the GDB remote protocol: hardware breakpoints, continue,
    and QEMU monitor commands."""

    def __init__(self, port, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=600)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.buf = b""

    def packet(self):
        while True:
            end = self.buf.find(b"#", self.buf.find(b"$"))
            if end >= 0 and len(self.buf) >= end + 3:
                data = self.buf[self.buf.index(b"$") + 1:end].decode()
                self.buf = self.buf[end + 3:]
                self.sock.sendall(b"+")
                return data
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("profile: QEMU's gdb stub closed the connection")
            self.buf += chunk

    def ask(self, data):
        self.sock.sendall(("$%s#%02x" % (data, sum(data.encode()) % 256)).encode())
        while True:
            reply = self.packet()
            if not reply.startswith("O") or reply == "OK":  # "O...": console output of a monitor command
                return reply

    def run_to(self, address):
        self.ask("Z1,%x,4" % address)
        reply = self.ask("c")
        self.ask("z1,%x,4" % address)
        return reply

    def monitor(self, command):
        return self.ask("qRcmd," + command.encode().hex())


LIBRARY = ("memcpy", "memmove", "memset", "memchr", "memcmp", "strcmp", "strncmp", "strlen", "strchr",
           "strstr", "strnlen")


def firmware_callers(build, options):
    """Every instruction from efi_main to the kernel's entry, U-Boot's too,
    charged to the loader function that ran last before it (C library
    routines count as their caller's): a Counter, and the instructions
    outside the image by caller."""
    sys.path.insert(0, os.path.join(SOURCE, "bench"))
    import generic
    import run as bench_run
    loader, elves = generic.generic_files(build)
    elf = os.path.splitext(loader)[0] + ".elf"
    payload = bench_run.Payload("demo", elves, [])
    table = symbols(elf)
    with tempfile.TemporaryDirectory(prefix="q9-profile-") as work:
        bench = generic.Generic_bench(build, work, 600, loader)
        floor = (0, 0, 0, 0, 0)
        probe = bench.boot(bench.image(loader, payload, bench.probe_options(options), floor, "probe"), payload)
        base = bench.start_mark(probe) - bench.mark_offset
        entry = int(re.search(r"Starting kernel \S+ at ([0-9a-f]+)", probe).group(1), 16)
        image = bench.image(loader, payload, options, floor, "measured", bench.start_mark(probe))
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        trace = os.path.join(work, "exec.log")
        done = {}
        boot = threading.Thread(target=lambda: done.setdefault("r", bench.harness.run(
            image, board=bench.board, timeout=600, icount=True, ram=bench.ram,
            extra_args=["-gdb", "tcp:127.0.0.1:%d" % port, "-S"])))
        boot.start()
        stub = Gdb_stub(port)
        stub.run_to(base + dict((n, a) for a, n in table)["efi_main"])
        stub.monitor("logfile " + trace)
        stub.monitor("log exec,nochain,in_asm")
        stub.run_to(entry)
        stub.monitor("log none")
        stub.sock.sendall(b"$D#44")
        boot.join()
        if done["r"].outcome != "exit":
            sys.exit("profile: the boot did not reach the stand-in kernel (%s)" % done["r"].outcome)
        addresses = [a for a, _ in table]
        blocks = list(trace_blocks(trace))
    charged, outside, caller = collections.Counter(), collections.Counter(), "?"
    for pc, n in blocks:
        if base <= pc < base + IMAGE_WINDOW:
            i = bisect.bisect_right(addresses, pc - base) - 1
            name = table[i][1] if i >= 0 else "?"
            if name not in LIBRARY:
                caller = name
        else:
            outside[caller] += n
        charged[caller] += n
    return charged, outside


# The groups of the generic boot's breakdown, by function name; the first
# that matches counts.
START_STUB = ("_relocate", "_start")
DEVICETREE = re.compile(r"^(Fdt|fdt_|\(anonymous namespace\)::(uart_kind|describe_uart|any_of|give_up|damaged|"
                        r"optional_u32|stdout_path|options_baud|name_is|name_matches|read_number|u32_value|"
                        r"window_end|named_psci|Phandle_props|Psci_node))")
C_LIBRARY = LIBRARY


def generic_breakdown(boot, result):
    """[(group, instructions)] of a generic boot: what the counter counts
    (the start-up stub runs before it starts)."""
    groups = {"devicetree reader": 0, "C library (memory and string routines)": 0, "the rest of the loader": 0}
    for name, n in result.items():
        if name in START_STUB:
            continue
        if DEVICETREE.match(name):
            groups["devicetree reader"] += n
        elif name in C_LIBRARY:
            groups["C library (memory and string routines)"] += n
        else:
            groups["the rest of the loader"] += n
    inside = sum(result.values())
    return list(groups.items()) + [("U-Boot's services (outside the image)", boot - inside)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--options", default="-noserial", help="loader options besides -modaddr")
    p.add_argument("--top", type=int, default=25)
    p.add_argument("--generic", action="store_true", help="the generic image under U-Boot on virt")
    p.add_argument("--firmware-callers", action="store_true",
                   help="with --generic: U-Boot traced too, charged to the loader functions calling it")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    arm64 = os.path.join(build, "arm64")
    os.environ.setdefault("Q9_SOURCE_DIR", SOURCE)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", arm64)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "emulator"))
    if a.generic and a.firmware_callers:
        charged, outside = firmware_callers(build, a.options.split())
        print("%d instructions from efi_main to the kernel, %d of them in U-Boot" % (sum(charged.values()),
                                                                                  sum(outside.values())))
        print("in U-Boot, by the loader function that called it:")
        for name, n in outside.most_common(a.top):
            print("%10d  %s" % (n, name))
        print("everything, by loader function (C library and U-Boot charged to their caller):")
        for name, n in charged.most_common(a.top):
            print("%10d  %s" % (n, name))
        return 0
    if a.generic:
        boot, result, base = generic_profile(build, a.options.split())
        print_profile(boot, result, a.top, base)
        for group, n in generic_breakdown(boot, result):
            print("%10d  %5.1f%%  %s" % (n, 100.0 * n / boot, group))
        return 0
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
