#!/usr/bin/env python3
"""Where the loader's own instructions go: boots the demo payload (the
stand-in kernel, root pager and root task) with "-noserial" on the emulated
ZCU102 under `-icount shift=0`, has QEMU log every translated block and
every block executed inside the loader image (`-d exec,nochain,in_asm` with
`-dfilter` on the image's range), and prints the instructions per function
of bootstrap.elf, most first.

With --generic the same for bootstrap-generic.efi under U-Boot on virt, as
bench/generic.py measures it: a probe run with the console on tells where
U-Boot loads the image, the traced run counts from efi_main's counter read,
what the boot spends outside the image (in U-Boot's services) is the
line "firmware", and the boot is summed up by groups (the devicetree
reader, the C library, the rest of the loader, U-Boot), as bench/generic.py
reports it.

    python3 bench/profile.py --build build [--options "-noserial"] [--top 25] [--generic]
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOAD_ADDRESS = 0x40000000   # the harness's default load address
IMAGE_WINDOW = 0x100000     # the loader's code and data lie within this


def symbols(elf):
    out = subprocess.run(["aarch64-linux-gnu-nm", "-n", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    table = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] and parts[1] in "tTW":
            table.append((int(parts[0], 16), parts[2]))
    return table


def per_function(trace_path, table, load_address=LOAD_ADDRESS):
    size, counts, first = {}, collections.Counter(), None
    with open(trace_path, errors="replace") as f:
        for line in f:
            if line.startswith("IN:"):
                first = None
                continue
            m = re.match(r"0x([0-9a-f]+):\s", line)
            if m:
                pc = int(m.group(1), 16)
                first = pc if first is None else first
                size[first] = size.get(first, 0) + 1
                continue
            m = re.match(r"Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
            if m:
                counts[int(m.group(1), 16)] += 1
    addresses = [a for a, _ in table]
    result = collections.Counter()
    for pc, n in counts.items():
        i = bisect.bisect_right(addresses, pc - load_address) - 1
        result[table[i][1] if i >= 0 else "?"] += n * size.get(pc, 1)
    return result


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
    arm64 = os.path.join(build, "arm64")
    loader = os.path.join(arm64, "pkg", "bootstrap", "server", "bootstrap-generic.efi")
    payloads = os.path.join(arm64, "payloads", "generic")
    elves = [("--kernel", os.path.join(payloads, "kernel.elf")),
             ("--pager", os.path.join(payloads, "root-pager.elf")),
             ("--roottask", os.path.join(payloads, "root-task.elf"))]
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
        result = per_function(trace, symbols(os.path.splitext(loader)[0] + ".elf"), base)
    return int(cost.group(1)) * 1e9 / int(freq.group(1)), result, base


# The groups of the generic boot's breakdown, by function name; the first
# that matches counts.
START_STUB = ("_relocate", "_start")
DEVICETREE = re.compile(r"^(Fdt|fdt_|\(anonymous namespace\)::(uart_kind|describe_uart|any_of|give_up|damaged|"
                        r"optional_u32|stdout_path|options_baud|name_is|name_matches|read_number|u32_value|"
                        r"window_end|named_psci|Phandle_props|Psci_node))")
C_LIBRARY = ("memcpy", "memmove", "memset", "memchr", "memcmp", "strcmp", "strncmp", "strlen", "strchr",
             "strstr", "strnlen")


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
    a = p.parse_args()
    build = os.path.abspath(a.build)
    arm64 = os.path.join(build, "arm64")
    os.environ.setdefault("Q9_SOURCE_DIR", SOURCE)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", arm64)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "emulator"))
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
                        "--kernel", os.path.join(payloads, "kernel.elf"),
                        "--pager", os.path.join(payloads, "root-pager.elf"),
                        "--roottask", os.path.join(payloads, "root-task.elf")], check=True, timeout=120)
        trace = os.path.join(work, "exec.log")
        r = harness.run(image, timeout=300, icount=True, ram="2G",
                        extra_args=["-d", "exec,nochain,in_asm", "-D", trace, "-dfilter",
                                    "0x%x..0x%x" % (LOAD_ADDRESS, LOAD_ADDRESS + IMAGE_WINDOW)])
        cost = re.search(r"boot cost: (\d+) ticks", r.log)
        freq = re.search(r"frequency (\d+) Hz", r.log)
        if r.outcome != "exit" or not cost or not freq:
            sys.exit("profile: the boot did not reach the stand-in kernel (%s)" % r.outcome)
        result = per_function(trace, symbols(elf))
    print_profile(int(cost.group(1)) * 1e9 / int(freq.group(1)), result, a.top)  # one instruction a nanosecond
    return 0


if __name__ == "__main__":
    sys.exit(main())
