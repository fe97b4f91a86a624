"""The boot cost of the generic loader (bootstrap-generic.efi) under U-Boot
on QEMU's virt board, measured like the ZCU102's (bench/run.py: -icount
shift=0, the floor taken by the stand-in kernel in the same run).

U-Boot hands the loader no counter value, so the start of the boot is the
loader's own first counter read: the first thing efi_main does (after the
gnu-efi start-up stub's self-relocation) is to keep CNTVCT_EL0 in
loader_start_counter. The measured image's kernel command line says where
that variable lies ("mark=ADDR": where U-Boot loaded the image, from the
probe run's log, plus the symbol's offset in bootstrap-generic.elf; the
probe and the measured image have the same size, so U-Boot loads both at
the same place), and the stand-in kernel reads it at its entry.
"""
import os
import shutil
import re
import subprocess

import run as bench_run

RAM = "2G"
TARGET_NOSERIAL = 150000  # instructions of the demo's "-noserial" boot
RAM_BASE = 0x40000000
MODINFO_REGION = re.compile(r"^ +\[\s*([0-9a-f]+),\s*[0-9a-f]+\] \{\s*[0-9a-f]+\} Boot\s+modinfo", re.M)


def symbol_offset(elf, name):
    out = subprocess.run(["aarch64-linux-gnu-nm", elf], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("bench: no symbol %s in %s" % (name, elf))


class Generic_bench(bench_run.Bench):
    board = "virt-uboot"
    ram = RAM

    def __init__(self, build, work, timeout, loader):
        super().__init__(build, work, timeout)
        self.mark_offset = symbol_offset(os.path.splitext(loader)[0] + ".elf", "loader_start_counter")
        self.header_rva = None

    def kernel_args(self, floor, mark):
        # The RAM words let the stand-in kernel check the descriptors too.
        return "%s mark=0x%016x ram=0x%x:0x%x" % (super().kernel_args(floor, mark), mark, RAM_BASE,
                                                 self.harness.parse_size(RAM))

    def image(self, loader, payload, loader_options, floor, name, mark=0):
        path = super().image(loader, payload, loader_options, floor, name, mark)
        import images
        self.header_rva = images.Boot_data(path).header_rva
        return path

    def probe_options(self, options):
        # A word the loader does not read in place of "-noserial": the probe
        # image keeps the measured one's size, so U-Boot loads both alike.
        return ["_noserial" if o == "-noserial" else o for o in options]

    def start_mark(self, probe_log):
        regions = probe_log.split("Regions of list 'regions'")[-1]
        m = MODINFO_REGION.search(regions.replace("\r", ""))
        if not m:
            raise SystemExit("bench: no modinfo region in the probe's log\n" + probe_log[-3000:])
        return int(m.group(1), 16) - self.header_rva + self.mark_offset


class Tpm_bench(Generic_bench):
    """The same boots with a software TPM attached (the runner's tpm
    option): the loader measures every module and command line, and the
    firmware hashes them in each active bank."""

    def __init__(self, build, work, timeout, loader, banks):
        super().__init__(build, work, timeout, loader)
        self.run_options = {"tpm": True, "tpm_banks": banks}


# The measured-boot rows: the software TPM with one bank and with all four.
TPM_BANKS = (("sha256", ("sha256",)), ("all banks", ("sha1", "sha256", "sha384", "sha512")))


def tpm_available():
    return shutil.which("swtpm") is not None and shutil.which("swtpm_setup") is not None


def generic_files(build):
    """The generic loader of the build tree and the image tool's options
    for its stand-in kernel, root pager and root task."""
    arm64 = os.path.join(build, "arm64")
    loader = os.path.join(arm64, "pkg", "bootstrap", "server", "bootstrap-generic.efi")
    payloads = os.path.join(arm64, "payloads", "generic")
    return loader, [("--kernel", os.path.join(payloads, "kernel.elf")),
                    ("--pager", os.path.join(payloads, "root-pager.elf")),
                    ("--roottask", os.path.join(payloads, "root-task.elf"))]


def measure_all(build, work, timeout, plain, large=True):
    """The release rows of the generic image: the demo and (large) the
    large payload, each with the console and with "-noserial"."""
    loader, elves = generic_files(build)
    for path in [loader] + [p for _, p in elves]:
        if not os.path.exists(path):
            raise SystemExit("bench: %s is missing; build first" % path)
    bench = Generic_bench(build, work, timeout, loader)
    demo = bench_run.Payload("demo", elves, [])
    large_payload = bench_run.Payload("large", elves, plain)
    cases = [bench_run.Case("demo payload", demo, [], "release"),
             bench_run.Case("demo, -noserial", demo, ["-noserial"], "release"),
             bench_run.Case("demo, -verify", demo, ["-verify"], "release")]
    if large:
        cases += [bench_run.Case("large payload", large_payload, [], "release"),
                  bench_run.Case("large, -noserial", large_payload, ["-noserial"], "release"),
                  bench_run.Case("large, -verify", large_payload, ["-verify"], "release")]
    results = [bench_run.measure(bench, {"release": loader}, c) for c in cases if bench_run.selected(c)]
    # Measured boot: the demo (and large) payload with a TPM, against the
    # rows above without one and against -verify.
    payloads = [("demo", demo)] + ([("large", large_payload)] if large else [])
    for what, banks in TPM_BANKS:
        tpm_bench = Tpm_bench(build, work, timeout, loader, banks)
        for name, payload in payloads:
            case = bench_run.Case("%s, TPM %s" % (name, what), payload, [], "release")
            if not bench_run.selected(case):
                continue
            results.append(bench_run.measure(tpm_bench, {"release": loader}, case) if tpm_available()
                           else bench_run.not_run(case, "swtpm is not installed"))
    return results


def report(results):
    lines = ["| Case | Boot (instructions) | Floor (instructions) | Boot / floor | Fixed (boot - floor) |",
             "|---|---:|---:|---:|---:|"]
    for r in results:
        if "not_run" in r:
            lines.append("| %s | not run: %s | | | |" % (r["case"], r["not_run"]))
            continue
        lines.append("| %s | %s | %s | %.3f | %s |" % (r["case"], bench_run.instr(r["boot"]),
                                                       bench_run.instr(r["floor"]), r["ratio"],
                                                       bench_run.instr(r["boot"] - r["floor"])))
    return "\n".join(lines)


def breakdown(build):
    """The "-noserial" demo boot by groups (bench/profile.py --generic)."""
    import profile
    boot, result, _ = profile.generic_profile(build, ["-noserial"])
    lines = ["| Part of the demo, -noserial boot | Instructions | Share |", "|---|---:|---:|"]
    for group, n in profile.generic_breakdown(boot, result):
        lines.append("| %s | %s | %.0f %% |" % (group, bench_run.instr(n), 100.0 * n / boot))
    lines.append("| the boot | %s | |" % bench_run.instr(boot))
    lines.append("\nTarget: the \"-noserial\" boot below {:,} instructions: {}.".format(
        TARGET_NOSERIAL, bench_run.verdict(boot < TARGET_NOSERIAL)))
    return "\n".join(lines)


def firmware_table(build):
    """U-Boot's share of the "-noserial" boot by the loader function that
    called it (bench/profile.py --generic --firmware-callers)."""
    import profile
    _, outside = profile.firmware_callers(build, ["-noserial"])
    lines = ["| Called from | Instructions in U-Boot |", "|---|---:|"]
    for name, n in outside.most_common(7):
        # The name without its parameters; a function in an anonymous
        # namespace keeps its own name.
        short = name.replace("(anonymous namespace)::", "").split("(")[0]
        lines.append("| `%s` | %s |" % (short, bench_run.instr(n)))
    return "\n".join(lines)


def reader_table(build):
    """The host bench of the devicetree reader (bench/fdt_reader_bench.cc),
    a few seconds."""
    binary = os.path.join(build, "bench", "fdt_reader_bench")
    if not os.path.exists(binary):
        raise SystemExit("bench: %s is missing; build first" % binary)
    return subprocess.run([binary], capture_output=True, text=True, check=True, timeout=600).stdout.strip()


def doc(results, build):
    bench_run.log("profiling the generic image's -noserial boot")
    parts = breakdown(build)
    bench_run.log("tracing U-Boot's share of it")
    firmware = firmware_table(build)
    bench_run.log("timing the devicetree reader on the host")
    return DOC.format(ram=RAM.replace("G", " GiB"), table=report(results), breakdown=parts,
                      firmware=firmware, reader=reader_table(build))


DOC = """## The generic image under U-Boot on virt

bootstrap-generic.efi with the generic stand-in payloads, started by U-Boot
on QEMU's virt board ({ram} of RAM, `-icount shift=0`), release C library:

{table}

U-Boot hands the loader no counter value as the test firmware does, so here
"Boot" starts at the loader's own first counter read: efi_main's first
instruction after the gnu-efi start-up stub (whose self-relocation is thus
not counted) keeps CNTVCT_EL0 in `loader_start_counter`, and the stand-in
kernel reads that variable at its entry (its address given on its command
line, bench/generic.py). The floor is measured as on the ZCU102. Beside the
ZCU102's figures the boot also reads the firmware's memory map and the
machine's description, and the loader's console is U-Boot's PL011.

Where the "-noserial" boot goes (`python3 bench/profile.py --build build
--generic`: the instructions inside the loader image by function, grouped;
what the counter counts beyond them runs in U-Boot, called by the loader):

{breakdown}

The devicetree reader indexes the tree in one pass (Fdt::open) and answers
every lookup from the index. Before, it took 394,000 of the boot's 570,064
instructions: `find_phandle` and `find_path` walked the whole tree or every
sibling's subtree on each call, twice each, and every property name was
scanned to its end on every visit. The C library's share is the
loader's copies and string searches and part of the reader's name
comparisons. U-Boot's share, traced as well (`--firmware-callers`: from
efi_main to the kernel's entry, each instruction in U-Boot charged to the
loader function that called it):

{firmware}

That is the firmware claims (AllocatePages, six a boot: the three images,
the module information block, the modules, and the devicetree's copy with
the firmware's record right behind it in one), ExitBootServices, the two
lines the firmware's console writes before "-noserial" takes effect (the
greeting and "No RSDP found in EFI system table", through gnu-efi's Print,
which flushes them with `PFLUSH`; U-Boot spends 200 to 400 instructions a
character), gnu-efi's start-up (InitializeLib: two GetVariable calls,
`LibGetVariableAndSize` and `GrowBuffer`, and a handle search) and
GetMemoryMap (at start, for the UART checks, once for the RAM and the
firmware areas, after the claims before the next placement, and at the
exit). Both images start gnu-efi's library as the ZynqMP image's firmware
calls are known to include it; the generic image could do without it
(about 17,600 instructions of this boot). Beyond the devicetree reader these are
what stands between this boot and its target; none of them is the
reader's.

### The devicetree reader on the host

`build/bench/fdt_reader_bench` (bench/fdt_reader_bench.cc) reads trees of
three shapes as the loader reads one (fdt_find_console with the UART last
and no /chosen, so the lookup visits every node; then fdt_psci_method),
built by the tests' builder, and reports nanoseconds per KiB of tree (the
best of five runs):

{reader}

A reader linear in the tree's size shows about the same figure across a
row. Up to 1 MiB the flat and deep trees grow in nodes; beyond it they hold
the most nodes the index takes (Fdt::max_nodes) and grow in properties,
which the pass reads faster than nodes, so the figure falls. The last row
is the shape that made the previous reader quadratic (every visit scanned
each property's name to its end: 2 MiB took 14.5 s, 8 MiB 251 s): here one
name of half the tree's size and the root's properties, the other half, all
naming it.
"""
