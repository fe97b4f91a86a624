#!/usr/bin/env python3
"""`make bench`: what a boot costs beside the cost of the bytes it must move.

Boots images on the emulated ZCU102 with `-icount shift=0` (QEMU advances
its virtual clock one nanosecond per instruction, so counter ticks count
instructions and the runs repeat to within a tick or two). Modules are
named by their file names alone, so no figure depends on where the tree is
checked out. The test firmware reads CNTVCT_EL0
right before it calls the loader, the stand-in kernel reads it at its entry:
the difference is the boot. After its checks the stand-in kernel measures
the floor in the same run (payloads/kernel/floor.h): the bytes the loader
must move, moved with the same C library's memmove, and the bytes it must
clear or preset, filled with its memset.

Also reported: the loader image's size, the image tool's build and list
beside their floors (md5sum and cat, md5sum alone) with their peak resident
memory, and the boot with picolibc's default (byte-loop) C library beside
the release one the loader ships with. A case the runner refuses to boot
(an image the board cannot load intact) is a row that says why. Writes the
table to docs/performance.md. Figures only: nothing here fails because a machine is
slow; it fails only when a run does not boot or a figure cannot be taken.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from elf_segments import load_segments

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PICOLIBC = "/usr/lib/picolibc/aarch64-linux-gnu/lib"
LIBC_RELEASE = os.path.join(PICOLIBC, "release", "libc.a")
LIBC_DEFAULT = os.path.join(PICOLIBC, "libc.a")
PAGE = 4096
MiB = 1 << 20
FLOOR_CHUNK = 32 * MiB        # payloads/kernel/floor.h: floor_chunk
FLOOR_SCRATCH = 2 * FLOOR_CHUNK
PRESET_VALUE = 0xa5
LARGE_MODULES = 32
LARGE_MODULE_SIZE = 8 * MiB   # each plain module is a little more than this
RAM = "2G"
TOOL_MODULES = 16             # the image tool's input: 16 files of 64 MiB, 1 GiB together
TOOL_MODULE_SIZE = 64 * MiB
TARGET_LARGE = 1.10
TARGET_PRESET = 1.05
# 96 KiB, then two pages for the firmware claims and the reset through the
# firmware (3.5 KB that crossed a page boundary) and one for -verify; two
# more for the devicetree and ACPI readers the reset's conduit lookup now
# shares with the generic image, the boot data digest and the -mem= ranges
# held with the other options.
TARGET_SIZE = 116 * 1024
TARGET_FIXED = 100000          # instructions of the demo's "-noserial" boot beyond its floor
TARGET_TOOL = 0.6
TOOL_CPUS = 4                 # the image tool's rows: pinned to this many CPUs, and to one
TARGET_TOOL_RSS_MIB = 64

BOOT_COST = re.compile(r"standin: boot cost: (\d+) ticks")
FREQUENCY = re.compile(r"frequency (\d+) Hz")
FLOOR = re.compile(r"standin: floor: memmove (\d+) bytes (\d+) ticks, memset 0 (\d+) bytes (\d+) ticks, "
                   r"memset 0x([0-9a-f]+) (\d+) bytes (\d+) ticks")
MOVING = re.compile(r"moving module \d+ \{ [0-9a-f]+-[0-9a-f]+ \} -> \{ ([0-9a-f]+)-([0-9a-f]+) \} \[(\d+)\]")
PRESETTING = re.compile(r"Presetting memory\s+([0-9a-f]+) -\s+([0-9a-f]+) to")
RAM_LINE = re.compile(r"  RAM: ([0-9a-f]+) - ([0-9a-f]+):")
DUMPED_REGION = re.compile(r"^    \[\s*([0-9a-f]+),\s*([0-9a-f]+)\]", re.M)
KERNEL_MODULE = re.compile(r'standin:   module \d+: type \d+ [0-9a-f]+ - [0-9a-f]+ size (\d+) crc32 ([0-9a-f]+) '
                           r'cmdline "([^" ]*)')
_crcs = {}


def file_crc(path):
    if path not in _crcs:
        crc = 0
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(16 * MiB), b""):
                crc = zlib.crc32(chunk, crc)
        _crcs[path] = (os.path.getsize(path), "%08x" % crc)
    return _crcs[path]


def log(text):
    print("bench: " + text, flush=True)


def round_page(n):
    return (n + PAGE - 1) // PAGE * PAGE


# ---- inputs ------------------------------------------------------------------

def elf_segments(path):
    """(filesz, memsz) of every PT_LOAD header with memsz not 0: what the
    loader copies and clears."""
    return [(filesz, memsz) for _, filesz, memsz in load_segments(path)]


def write_random_file(path, size, seed):
    r = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MiB)
            f.write(r.randbytes(n))
            left -= n


def module_name(path):
    """The name a module gets in a bench image: its file name alone, so that
    no figure depends on where the tree or the bench's files lie (the name
    is part of the kernel's command line and of the module list)."""
    return os.path.basename(path)


class Payload:
    """The modules of one boot image: the three ELF images, then plain ones."""

    def __init__(self, name, elves, plain):
        self.name = name
        self.elves = elves      # [(option, path)]
        self.plain = plain      # [path]

    def files(self):
        return [p for _, p in self.elves] + self.plain

    def bytes_to_move(self):
        """Bytes the loader must move and clear: each module once to its
        packed place (with the zeros up to its page end), each segment once
        (with its zero fill)."""
        move = zero = 0
        for path in self.files():
            size = os.path.getsize(path)
            move += size
            zero += round_page(size) - size
        for _, path in self.elves:
            for filesz, memsz in elf_segments(path):
                move += filesz
                zero += memsz - filesz
        return move, zero

    def total_size(self):
        return sum(os.path.getsize(p) for p in self.files())


# ---- images and runs ---------------------------------------------------------

class Bench:
    """Boots on the emulated ZCU102, whose test firmware gives the start of
    the boot (bench/generic.py: the virt board under U-Boot)."""
    board = "zcu102"
    ram = RAM
    # Further options of the runner for every boot (a software TPM: bench/generic.py).
    run_options = {}

    def __init__(self, build, work, timeout):
        self.build = build
        self.work = work
        self.timeout = timeout
        self.tool = os.path.join(build, "tools", "image-tool", "q9image")
        import harness
        self.harness = harness

    def kernel_args(self, floor, mark):
        scratch, move, zero, fill, value = floor
        return "floor=%016x:%016x:%016x:%016x:%02x" % (scratch, move, zero, fill, value)

    def probe_options(self, options):
        """The probe's loader options: the console on."""
        return [o for o in options if o != "-noserial"]

    def start_mark(self, probe_log):
        """What the measured run's kernel needs to find the start of the
        boot (none here: the firmware hands it over)."""
        return 0

    def image(self, loader, payload, loader_options, floor, name, mark=0):
        """A boot image whose layout does not depend on the floor figures:
        they are written with fixed widths."""
        path = os.path.join(self.work, name + ".efi")
        kernel_args = self.kernel_args(floor, mark)
        cmd = [self.tool, "build", "-o", path, "--loader", loader,
               "--cmdline", " ".join(["bootstrap -modaddr 0x01100000"] + loader_options),
               "--host", "bench", "--user", "bench", "--name", "bench"]
        for i, (option, module) in enumerate(payload.elves):
            cmd += [option, module, "--as", module_name(module)]
            if i == 0:
                cmd += ["--args", kernel_args]
        for module in payload.plain:
            cmd += ["--module", module, "--as", module_name(module)]
        subprocess.run(cmd, check=True, timeout=600, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
        return path

    def boot(self, image, payload):
        try:
            r = self.harness.run(image, board=self.board, timeout=self.timeout, icount=True, ram=self.ram,
                                 **self.run_options)
        finally:
            os.unlink(image)
        # A stand-in kernel told of no UART reports through semihosting (QEMU's stderr).
        text = r.log + r.stderr
        if r.outcome != "exit" or r.exit_code != 0 or "standin: verdict: PASS" not in text:
            raise SystemExit("bench: the boot did not reach a passing stand-in kernel (outcome %s, exit %s)\n%s"
                             % (r.outcome, r.exit_code, text[-6000:]))
        # Every module arrived whole where the kernel finds it.
        seen = {name: (int(size), crc) for size, crc, name in KERNEL_MODULE.findall(text)}
        for path in payload.files():
            if seen.get(module_name(path)) != file_crc(path):
                raise SystemExit("bench: module %s arrived as %s, expected %s" % (
                    path, seen.get(module_name(path)), file_crc(path)))
        return text


def free_scratch(log_text):
    """A place for the floor's scratch bytes: inside RAM, clear of every range
    the loader hands over (its final regions list), with room to spare on
    both sides."""
    ram = [(int(b, 16), int(e, 16)) for b, e in RAM_LINE.findall(log_text)]
    dumps = log_text.split("Regions of list 'regions'")
    used = sorted((int(b, 16), int(e, 16)) for b, e in DUMPED_REGION.findall(dumps[-1].split("Starting kernel")[0]))
    margin = 16 * MiB
    best = None
    for rb, re_ in ram:
        start = rb
        for ub, ue in used + [(re_ + 1, re_ + 1)]:
            if ue < start:
                continue
            gap_end = min(ub, re_ + 1)
            if gap_end - start > (best[1] - best[0] if best else 0):
                best = (start, gap_end)
            start = max(start, ue + 1)
    if not best:
        raise SystemExit("bench: no free RAM in the regions list")
    begin = (best[0] + margin + 2 * MiB - 1) & ~(2 * MiB - 1)
    if begin + FLOOR_SCRATCH + margin > best[1]:
        raise SystemExit("bench: no free gap of %d MiB for the floor" % (FLOOR_SCRATCH // MiB))
    return begin


def ticks(regex, text, group=1):
    m = regex.search(text)
    if not m:
        raise SystemExit("bench: no %r in the run's log" % regex.pattern)
    return int(m.group(group))


class Case:
    def __init__(self, name, payload, options, libc):
        self.name, self.payload, self.options, self.libc = name, payload, options, libc


# The case names --case chose (None: every case).
_chosen = None


def choose_cases(names):
    global _chosen
    _chosen = set(names) if names else None


def selected(case):
    return _chosen is None or case.name in _chosen


def not_run(case, reason):
    """The row of a case the board cannot boot, with the reason."""
    log("%-28s %-8s not run: %s" % (case.name, case.libc, reason))
    return {"case": case.name, "libc": case.libc, "options": " ".join(case.options),
            "not_run": reason, "probe_diff": None}


def measure(bench, loaders, case):
    """Two runs: a probe with the console on and an empty floor (the byte
    counts of presetting and a free place are read from the loader's log),
    then the measured run with the floor filled in. The image layout is the
    same for both, so the loader's work is too. A case the runner refuses
    before QEMU starts (an image the board cannot load intact) is a row
    that says why."""
    loader = loaders[case.libc]
    payload = case.payload
    probe_options = bench.probe_options(case.options)
    image = bench.image(loader, payload, probe_options, (0, 0, 0, 0, 0), "probe")
    try:
        probe = bench.boot(image, payload)
    except ValueError as e:
        return not_run(case, str(e))
    move, zero = payload.bytes_to_move()
    moved = sum(int(n) for _, _, n in MOVING.findall(probe))
    if moved != payload.total_size():
        raise SystemExit("bench: the loader moved %d module bytes, expected %d" % (moved, payload.total_size()))
    preset = any(o.startswith("-presetmem=") for o in case.options)
    fill = sum(int(e, 16) - int(b, 16) + 1 for b, e in PRESETTING.findall(probe)) if preset else 0
    if preset and not fill:
        raise SystemExit("bench: presetting reported no range")
    floor = (free_scratch(probe), move, zero, fill, PRESET_VALUE if preset else 0)
    mark = bench.start_mark(probe)
    text = bench.boot(bench.image(loader, payload, case.options, floor, "measured", mark), payload)
    freq = ticks(FREQUENCY, text)
    m = FLOOR.search(text)
    if not m:
        raise SystemExit("bench: the stand-in kernel did not measure the floor\n" + text[-3000:])
    f = [int(x) for x in m.groups()[:4]] + [int(m.group(6)), int(m.group(7))]
    if (f[0], f[2], f[4]) != (move, zero, fill):
        raise SystemExit("bench: the floor moved other byte counts than asked")
    scale = 1e9 / freq  # instructions per tick: one per nanosecond
    result = {
        "case": case.name, "libc": case.libc, "options": " ".join(case.options),
        "modules_bytes": payload.total_size(), "move_bytes": move, "zero_bytes": zero, "fill_bytes": fill,
        "boot": ticks(BOOT_COST, text) * scale,
        "floor_move": f[1] * scale, "floor_zero": f[3] * scale, "floor_fill": f[5] * scale,
        # Same loader options: the probe's boot differs only by the reading
        # of other digits in the kernel command line.
        # (None where the probe could not know the start mark yet.)
        "probe_diff": (ticks(BOOT_COST, text) - ticks(BOOT_COST, probe)) * scale
        if "-noserial" not in case.options and BOOT_COST.search(probe) else None,
    }
    result["floor"] = result["floor_move"] + result["floor_zero"] + result["floor_fill"]
    result["ratio"] = result["boot"] / result["floor"]
    log("%-28s %-8s boot %14.0f  floor %14.0f  ratio %.3f" % (case.name, case.libc, result["boot"],
                                                            result["floor"], result["ratio"]))
    return result


# ---- the loader's size -------------------------------------------------------

def pe_sections(path):
    with open(path, "rb") as f:
        data = f.read()
    pe, = struct.unpack_from("<I", data, 0x3c)
    count, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    first = pe + 24 + opt_size
    return [data[first + 40 * i:first + 40 * i + 8].rstrip(b"\0").decode() for i in range(count)]


def size_figures(path):
    sections = pe_sections(path)
    return {"bytes": os.path.getsize(path), "sections": sections,
            "debug": any(s.startswith(".debug") for s in sections)}


# ---- the image tool ----------------------------------------------------------

def max_rss_kib(command):
    """GNU time's maximum resident set size of one run, in KiB."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", t.name] + command, check=True,
                       stdout=subprocess.DEVNULL, timeout=1800)
        return int(t.read().split()[-1])


def hyperfine(commands, cpus, report):
    """hyperfine's figures of the commands run side by side, with it and
    everything it starts pinned to the CPUs given: the tool's threads find
    the same machine however many CPUs this one has."""
    cmd = ["hyperfine", "--style", "basic", "-w", "1", "-r", "5", "--export-json", report]
    for name, text in commands.items():
        cmd += ["-n", name, text]
    subprocess.run(cmd, check=True, timeout=3600, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    with open(report) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def image_tool_figures(tool_path, loader, elves, work):
    """build and list beside their floors (md5sum and cat over the same
    files, md5sum alone), timed side by side in one hyperfine run pinned to
    TOOL_CPUS CPUs and in one pinned to one; the peak resident memory of
    each from GNU time."""
    folder = tempfile.mkdtemp(prefix="tool-", dir=work)
    try:
        files = []
        for i in range(TOOL_MODULES):
            path = os.path.join(folder, "module%02d.bin" % i)
            write_random_file(path, TOOL_MODULE_SIZE + 4097 * i + 1, 1000 + i)
            files.append(path)
        out = os.path.join(folder, "image.efi")
        floor_out = os.path.join(folder, "cat.out")
        # 1 GiB of modules: more than the ZCU102 boots beside its loader
        # image, so the planned boot would refuse it; the figures are the
        # tool's, so it is built all the same.
        build = [tool_path, "build", "-o", out, "--loader", loader, "--unchecked"]
        for option, module in elves:
            build += [option, module]
        for path in files:
            build += ["--module", path]
        listing = [tool_path, "list", out]
        names = " ".join(files)
        commands = {
            "build floor": "md5sum %s > /dev/null && cat %s > %s" % (names, names, floor_out),
            "q9image build": " ".join(build),
            "list floor": "md5sum %s > /dev/null" % names,
            "q9image list": " ".join(listing) + " > /dev/null",
        }
        available = sorted(os.sched_getaffinity(0))
        pinned = available[:TOOL_CPUS]
        figures = {"bytes": sum(os.path.getsize(p) for p in files), "files": len(files), "cpus": len(pinned),
                   "build_rss": max_rss_kib(build), "list_rss": max_rss_kib(listing)}
        for key, cpus in (("", pinned), ("one_cpu_", available[:1])):
            t = hyperfine(commands, cpus, os.path.join(folder, "hyperfine.json"))
            for what in ("build", "list"):
                tool, floor = t["q9image " + what], t[what + " floor"]
                figures[key + what] = {"tool": tool["mean"], "tool_sd": tool["stddev"], "floor": floor["mean"],
                                       "floor_sd": floor["stddev"], "ratio": tool["mean"] / floor["mean"]}
        return figures
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def image_tool_rows(tool):
    rows = []
    floors = {"build": "md5sum FILES && cat FILES > OUT", "list": "md5sum FILES"}
    for what in ("build", "list"):
        f, one = tool[what], tool["one_cpu_" + what]
        rows.append(("Image tool `%s`, %d module files of %s bytes: time / `%s`, pinned to %d CPUs" % (
                         what, tool["files"], "{:,}".format(tool["bytes"]), floors[what], tool["cpus"]),
                     "%.2f s / %.2f s = %.2f" % (f["tool"], f["floor"], f["ratio"]),
                     "at most %.1f: %s (hyperfine, 5 runs)" % (TARGET_TOOL, verdict(f["ratio"] <= TARGET_TOOL))))
        rows.append(("The same pinned to one CPU", "%.2f s / %.2f s = %.2f" % (one["tool"], one["floor"],
                                                                             one["ratio"]),
                     "reported (the tool's threads share one CPU)"))
    for what in ("build", "list"):
        kib = tool[what + "_rss"]
        rows.append(("Image tool `%s`: peak resident memory" % what, "%.1f MiB" % (kib / 1024.0),
                     "at most %d MiB: %s (GNU time)" % (TARGET_TOOL_RSS_MIB,
                                                        verdict(kib <= TARGET_TOOL_RSS_MIB * 1024))))
    return rows


# ---- building the byte-loop variant ------------------------------------------

def build_default_libc_variant(build):
    """The loader and the stand-in kernel linked with picolibc's default C
    library, in a build tree of their own."""
    tree = os.path.join(build, "bench-libc-default")
    subprocess.run(["cmake", "-S", SOURCE, "-B", tree,
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "aarch64-toolchain.cmake"),
                    "-DCMAKE_BUILD_TYPE=Release", "-DPICOLIBC_LIBC=" + LIBC_DEFAULT],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run(["cmake", "--build", tree, "-j%s" % os.environ.get("JOBS", os.cpu_count() or 2), "--target", "bootstrap",
                    "zcu102-kernel"], check=True, stdout=subprocess.DEVNULL, timeout=1800)
    return (os.path.join(tree, "pkg", "bootstrap", "server", "bootstrap.efi"),
            os.path.join(tree, "payloads", "zcu102", "kernel.elf"))


# ---- the report --------------------------------------------------------------

def instr(v):
    return "{:,.0f}".format(v)


def verdict(ok):
    return "met" if ok else "NOT met"


def report(results, size, size_default, tool, date, plan=None):
    by = {(r["case"], r["libc"]): r for r in results if "not_run" not in r}
    lines = ["| Case | C library | Boot (instructions) | Floor (instructions) | Boot / floor |",
             "|---|---|---:|---:|---:|"]
    for r in results:
        if "not_run" in r:
            lines.append("| %s | %s | not run: %s | | |" % (r["case"], r["libc"], r["not_run"]))
            continue
        lines.append("| %s | %s | %s | %s | %.3f |" % (r["case"], r["libc"], instr(r["boot"]), instr(r["floor"]),
                                                       r["ratio"]))
    lines.append("")
    rows = []
    large = by.get(("large payload", "release"))
    if large:
        rows.append(("Large payload: boot / floor", "%.3f" % large["ratio"],
                     "at most %.2f: %s" % (TARGET_LARGE, verdict(large["ratio"] <= TARGET_LARGE))))
    preset, base = by.get(("demo, -presetmem", "release")), by.get(("demo payload", "release"))
    if preset and base:
        cost = preset["boot"] - base["boot"]
        ratio = cost / preset["floor_fill"]
        rows.append(("Presetting %s bytes: cost / bare memset" % "{:,}".format(preset["fill_bytes"]),
                     "%s / %s = %.4f" % (instr(cost), instr(preset["floor_fill"]), ratio),
                     "at most %.2f: %s" % (TARGET_PRESET, verdict(ratio <= TARGET_PRESET))))
    verify = by.get(("large, -verify", "release"))
    if verify and large:
        # The digests are the only difference between the two boots.
        per_byte = (verify["boot"] - large["boot"]) / verify["modules_bytes"]
        copy_per_byte = large["floor_move"] / large["move_bytes"]
        rows.append(("-verify on %s module bytes: MD5 per byte / copy floor per byte"
                     % "{:,}".format(verify["modules_bytes"]),
                     "%.2f / %.3f = %.1f" % (per_byte, copy_per_byte, per_byte / copy_per_byte),
                     "reported (instructions per byte)"))
    fixed = by.get(("demo, -noserial", "release"))
    if fixed:
        cost = fixed["boot"] - fixed["floor"]
        rows.append(("Fixed cost (demo, -noserial, boot - floor)", instr(cost) + " instructions",
                     "under {:,}: {}".format(TARGET_FIXED, verdict(cost < TARGET_FIXED))))
    if base:
        rows.append(("Demo payload with console: boot - floor", instr(base["boot"] - base["floor"]) +
                     " instructions", "reported"))
    rows.append(("Loader image without payload (release C library)", "{:,} bytes".format(size["bytes"]),
                 "at most {:,}: {}; PE sections {}, debug data: {}".format(
                     TARGET_SIZE, verdict(size["bytes"] <= TARGET_SIZE), " ".join(size["sections"]),
                     "yes" if size["debug"] else "none")))
    if size_default:
        rows.append(("Loader image, default C library", "{:,} bytes".format(size_default["bytes"]), "for comparison"))
    if tool:
        rows += image_tool_rows(tool)
    if plan:
        import plan_figures
        rows += plan_figures.rows(plan)
    lines += ["| Figure | Value | Target |", "|---|---|---|"]
    lines += ["| %s | %s | %s |" % row for row in rows]
    diffs = [abs(r["probe_diff"]) for r in results if r["probe_diff"] is not None]
    if diffs:
        lines.append("\nProbe and measured runs of the same case differ by at most %s instructions "
                     "(their kernel command lines differ in digits only)." % instr(max(diffs)))
    table = "\n".join(lines)
    details = ["| Case | Loader options | Module bytes | Moved | Cleared | Preset |", "|---|---|---:|---:|---:|---:|"]
    for r in results:
        if r["libc"] != "release" or "not_run" in r:
            continue
        details.append("| %s | `%s` | %s | %s | %s | %s |" % (r["case"], r["options"] or "(none)",
                                                            "{:,}".format(r["modules_bytes"]),
                                                            "{:,}".format(r["move_bytes"]),
                                                            "{:,}".format(r["zero_bytes"]),
                                                            "{:,}".format(r["fill_bytes"])))
    return table, "\n".join(details)


def main():
    import generic  # it builds on this module's Bench
    import plan_figures
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build", help="the build directory")
    p.add_argument("--timeout", type=float, default=1200, help="seconds allowed for one emulator run")
    p.add_argument("--quick", action="store_true", help="release C library only, no image tool timing")
    p.add_argument("--no-doc", action="store_true", help="print the table only")
    p.add_argument("--tool-only", action="store_true", help="only the image tool's figures, printed")
    p.add_argument("--plan-only", action="store_true",
                   help="only the figures of `q9image plan` of a 1 GiB payload, printed, and kept in "
                        "BUILD/bench-figures.json where a whole run left one (for --from-figures)")
    p.add_argument("--no-generic", action="store_true", help="without the generic image under U-Boot")
    p.add_argument("--generic-only", action="store_true", help="only the generic image's rows, printed")
    p.add_argument("--no-generic-large", action="store_true",
                   help="the generic image's demo rows only (U-Boot reads the large image slowly)")
    p.add_argument("--case", action="append", default=[], metavar="NAME",
                   help="only the boot rows of this case, e.g. \"demo, -noserial\" (repeatable); "
                        "prints the table and leaves docs/performance.md alone")
    p.add_argument("--from-figures", metavar="FILE",
                   help="no runs: the tables and docs/performance.md from the figures a whole run "
                        "kept (BUILD/bench-figures.json)")
    args = p.parse_args()
    started = time.monotonic()
    if args.from_figures:
        with open(args.from_figures) as f:
            return publish(json.load(f), args.no_doc, build=os.path.abspath(args.build))
    choose_cases(args.case)
    if args.case:
        args.no_doc = True

    build = os.path.abspath(args.build)
    arm64 = os.path.join(build, "arm64")
    os.environ.setdefault("Q9_SOURCE_DIR", SOURCE)
    os.environ.setdefault("Q9_BUILD_DIR", build)
    os.environ.setdefault("Q9_ARM64_DIR", arm64)
    sys.path.insert(0, os.path.join(SOURCE, "tests", "emulator"))

    payloads = os.path.join(arm64, "payloads", "zcu102")
    loaders = {"release": os.path.join(arm64, "pkg", "bootstrap", "server", "bootstrap.efi")}
    kernels = {"release": os.path.join(payloads, "kernel.elf")}
    pager, roottask = os.path.join(payloads, "root-pager.elf"), os.path.join(payloads, "root-task.elf")
    for path in (loaders["release"], kernels["release"], pager, roottask,
                 os.path.join(build, "tools", "image-tool", "q9image")):
        if not os.path.exists(path):
            sys.exit("bench: %s is missing; build first (make build)" % path)
    if args.plan_only:
        return plan_only(build)
    if args.tool_only:
        work = tempfile.mkdtemp(prefix="q9-bench-")
        try:
            tool = image_tool_figures(os.path.join(build, "tools", "image-tool", "q9image"), loaders["release"],
                                      [("--kernel", kernels["release"]), ("--pager", pager),
                                       ("--roottask", roottask)], work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print("\n".join(["| Figure | Value | Target |", "|---|---|---|"] +
                        ["| %s | %s | %s |" % row for row in image_tool_rows(tool)]))
        return 0
    if not args.quick and not args.generic_only:
        log("building the loader with picolibc's default C library")
        loaders["default"], kernels["default"] = build_default_libc_variant(build)

    work = tempfile.mkdtemp(prefix="q9-bench-")
    try:
        bench = Bench(build, work, args.timeout)
        plain = []
        for i in range(LARGE_MODULES):
            path = os.path.join(work, "plain%02d.bin" % i)
            write_random_file(path, LARGE_MODULE_SIZE + 4096 * i + 1000 + 37 * i, i)
            plain.append(path)

        def elves(libc):
            return [("--kernel", kernels[libc]), ("--pager", pager), ("--roottask", roottask)]

        cases = []
        for libc in loaders:
            demo = Payload("demo", elves(libc), [])
            large = Payload("large", elves(libc), plain)
            cases += [Case("demo payload", demo, [], libc),
                      Case("demo, -noserial", demo, ["-noserial"], libc),
                      Case("large payload", large, [], libc),
                      Case("large, -noserial", large, ["-noserial"], libc),
                      Case("demo, -presetmem", demo, ["-presetmem=0x%02x" % PRESET_VALUE], libc)]
            if libc == "release":
                cases.append(Case("large, -verify", large, ["-verify"], libc))
        results = [] if args.generic_only else [measure(bench, loaders, c) for c in cases if selected(c)]
        generic_results = [] if args.no_generic else generic.measure_all(build, work, args.timeout, plain,
                                                                        large=not (args.quick or args.no_generic_large))

        size = size_figures(loaders["release"])
        size_default = size_figures(loaders["default"]) if "default" in loaders else None
        tool = plan = None
        if not args.quick and not args.generic_only and not args.case:
            log("timing the image tool beside md5sum on 1 GiB of module files")
            tool = image_tool_figures(bench.tool, loaders["release"], elves("release"), work)
            log("planning 1 GiB of modules on both boards")
            plan = plan_figures.measure(build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    figures = {"date": datetime.date.today().isoformat(), "minutes": round((time.monotonic() - started) / 60),
               "results": results, "size": size,
               "size_default": size_default, "tool": tool, "plan": plan, "generic_results": generic_results}
    if not args.case and not args.generic_only:
        with open(os.path.join(build, "bench-figures.json"), "w") as f:
            json.dump(figures, f, indent=1)
    return publish(figures, args.no_doc, args.generic_only, build)


def plan_only(build):
    """The plan's figures alone; kept beside the last whole run's."""
    import plan_figures
    work = tempfile.mkdtemp(prefix="q9-bench-")
    try:
        plan = plan_figures.measure(build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(["| Figure | Value | Target |", "|---|---|---|"] +
                    ["| %s | %s | %s |" % row for row in plan_figures.rows(plan)]))
    kept = os.path.join(build, "bench-figures.json")
    if os.path.exists(kept):
        with open(kept) as f:
            figures = json.load(f)
        figures["plan"] = plan
        with open(kept, "w") as f:
            json.dump(figures, f, indent=1)
        log("kept in " + kept)
    return 0


def publish(figures, no_doc, generic_only=False, build=None):
    """Prints the tables of the figures and (unless no_doc) writes them into
    docs/performance.md; the generic section profiles the generic image of
    the build tree (build) again."""
    import generic
    import performance_doc
    results, generic_results, date = figures["results"], figures["generic_results"], figures["date"]
    generic_doc = generic.doc(generic_results, build) if generic_results else ""
    if generic_only:
        print("\n" + generic_doc)
        return 0
    table, details = report(results, figures["size"], figures["size_default"], figures["tool"], date,
                            figures.get("plan"))
    print("\n" + table + "\n")
    if generic_results:
        print(generic_doc)
    if not no_doc:
        doc = os.path.join(SOURCE, "docs", "performance.md")
        with open(doc, "w") as f:
            f.write(performance_doc.DOC.format(date=date, ram=RAM.replace("G", " GiB"), table=table, details=details,
                               large_modules=LARGE_MODULES, preset=PRESET_VALUE, tool_cpus=TOOL_CPUS,
                               minutes=figures.get("minutes") or "20",
                               generic=generic_doc + "\n" if generic_results else ""))
        log("wrote " + os.path.relpath(doc, SOURCE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
