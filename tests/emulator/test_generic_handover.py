"""What a kernel finds when the generic loader (bootstrap-generic.efi) starts
it under U-Boot and edk2 on QEMU's virt board: the stand-in kernel reads the
firmware hand-over record (the internal module "uefi"), the EFI system table
it points at, the final memory map, and the UART record's kind and width
bytes, and checks the state it was started in.

With the firmware left (the default), the record's flags say so, the system
table's BootServices, ConIn and ConOut are null (UEFI has ExitBootServices
clear them and the table's CRC is recomputed), every interrupt is masked at
entry and none arrives in a wait with IRQ and FIQ unmasked under the
stand-in's own vectors; every KIP RAM descriptor lies inside the map's RAM
(boot-services memory included) and none covers runtime-services or ACPI
memory. With the loader option that keeps the boot services, the record says
they were kept, BootServices and the consoles are still there, and
boot-services memory is not RAM.

Each row is booted under both firmwares; the stand-in's checks must all
pass (verdict PASS) and the key lines of its report are asserted here.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import generic_model
import harness
import images

FIRMWARES = ("uboot", "edk2")
RAM_BASE = 0x40000000
PL011 = 0x09000000
RUN_TIMEOUT = 180
WORKERS = 3
KEEP_OPTION = "-keepbootservices"
# Whether the firmware's timer still ticks while its boot services are kept:
# edk2 runs its tick on the generic timer, U-Boot polls. The edk2 row shows
# that the stand-in's wait does see a live firmware timer.
TICKS_WHEN_KEPT = {"edk2": True, "uboot": False}


@dataclass
class Row:
    name: str
    cmdline: str            # the loader's
    exit: str               # "left" or "kept": the stand-in's expectation
    psci: str               # the conduit QEMU's description names
    el2: bool = False
    ram: str = "1G"
    kernel: str = "kernel.elf"
    acpi: str = "both"
    firmwares: tuple = FIRMWARES
    present: list = field(default_factory=list)   # further line patterns (regular expressions)


ROWS = [
    Row("firmware left", "bootstrap", "left", "hvc"),
    # At EL2 QEMU's PSCI is reached by SMC; interrupts masked there too.
    Row("firmware left at EL2", "bootstrap", "left", "smc", el2=True, kernel="kernel-hyp.elf"),
    # RAM above 4 GiB: the map and the RAM descriptors beyond it.
    Row("firmware left, 6 GiB", "bootstrap", "left", "hvc", ram="6G"),
    # edk2 without ACPI tables: the conduit from its devicetree.
    Row("firmware left, edk2 without ACPI", "bootstrap", "left", "hvc", acpi="none", firmwares=("edk2",)),
    Row("boot services kept", "bootstrap " + KEEP_OPTION, "kept", "hvc"),
]


def kernel_args(row):
    size = harness.parse_size(row.ram)
    return "ram=0x%x:0x%x uart=pl011@0x%x uart_width=4 exit=%s psci=%s" % (
        RAM_BASE, size, PL011, row.exit, row.psci)


@dataclass
class Run:
    row: Row
    firmware: str
    image: str = ""
    result: object = None


def report(result):
    return [l for l in generic_model.clean(result.log).splitlines() if l.startswith("standin:")]


class Handover_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "generic", ("kernel.elf", "kernel-hyp.elf", "root-pager.elf", "root-task.elf"),
            "q9-handover-", loader=harness.GENERIC_LOADER_IMAGE)
        cls.runs = []
        for row in ROWS:
            for fw in row.firmwares:
                run = Run(row, fw)
                modules = [images.kernel(row.kernel, kernel_args(row)), images.pager(), images.roottask()]
                run.image = images.build(os.path.join(cls.dir, "boot%d.efi" % len(cls.runs)), modules,
                                         cmdline=row.cmdline, directory=cls.dir,
                                         loader=harness.GENERIC_LOADER_IMAGE, unchecked=True)
                cls.runs.append(run)
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            for run, r in zip(cls.runs, pool.map(cls.boot, cls.runs)):
                run.result = r

    @classmethod
    def boot(cls, run):
        return harness.run(run.image, board="virt-" + run.firmware, ram=run.row.ram, el2=run.row.el2,
                           acpi=run.row.acpi, timeout=RUN_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def line(self, lines, pattern, r):
        """The first report line matching pattern (from its start); fails without one."""
        for l in lines:
            m = re.match(pattern, l)
            if m:
                return m
        self.fail("no line %r in the report\n%s" % (pattern, r))

    def test_every_row_under_both_firmwares(self):
        for run in self.runs:
            with self.subTest(row=run.row.name, firmware=run.firmware):
                r = run.result
                lines = report(r)
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
                self.line(lines, r"standin: verdict: PASS \(\d+ checks\)$", r)
                self.assertFalse([l for l in lines if "FAIL" in l], r)
                self.check_record(run, lines, r)
                self.check_system_table(run, lines, r)
                self.check_map(lines, r)
                self.check_interrupts(run, lines, r)
                self.line(lines, r"standin:   uart kind 1 \(pl011\), width 4$", r)
                for pattern in run.row.present:
                    self.line(lines, pattern, r)

    def check_record(self, run, lines, r):
        left = run.row.exit == "left"
        m = self.line(lines, r"standin: firmware hand-over record at 0x([0-9a-f]+): magic ([0-9a-f]{8}) "
                             r"version (\d+) flags ([0-9a-f]+) \((.*)\)$", r)
        self.assertEqual(m.group(2), "46553951", r)  # "Q9UF"
        self.assertEqual(int(m.group(4), 16), 3 if left else 0, r)
        self.assertEqual(m.group(5), "boot services left, final map" if left else "boot services kept", r)
        # The record is an internal module of the block, named "uefi".
        record = int(m.group(1), 16)
        self.line(lines, r'standin:   module \d+: type 0 %016x - [0-9a-f]{16} size \d+ crc32 [0-9a-f]{8} '
                         r'cmdline "uefi"$' % record, r)
        self.line(lines, r"standin:   PSCI conduit %s, image handle [0-9a-f]*[1-9a-f][0-9a-f]*, " % run.row.psci, r)

    def check_system_table(self, run, lines, r):
        m = self.line(lines, r"standin:   system table at ([0-9a-f]{16}): revision (\d+)\.(\d+), (\d+) "
                             r"configuration tables, runtime services ([0-9a-f]{16})$", r)
        self.assertNotEqual(int(m.group(1), 16), 0, r)
        self.assertGreaterEqual(int(m.group(2)), 2, r)
        self.assertGreater(int(m.group(4)), 0, r)
        m = self.line(lines, r"standin:   boot services ([0-9a-f]{16}), ConIn ([0-9a-f]{16}), "
                             r"ConOut ([0-9a-f]{16})$", r)
        pointers = [int(g, 16) for g in m.groups()]
        if run.row.exit == "left":
            self.assertEqual(pointers, [0, 0, 0], r)
        else:
            self.assertTrue(all(pointers), r)

    def check_map(self, lines, r):
        m = self.line(lines, r"standin:   map (\d+) bytes of (\d+) reserved, descriptor size (\d+), version (\d+)$", r)
        size, room, stride = (int(g) for g in m.groups()[:3])
        self.assertGreaterEqual(stride, 40, r)
        self.assertEqual(size % stride, 0, r)
        self.assertLessEqual(size, room, r)
        m = self.line(lines, r"standin:   memory map: (\d+) descriptors, pages: (\d+) free or loader, "
                             r"(\d+) boot services, (\d+) runtime, (\d+) ACPI, (\d+) other$", r)
        self.assertEqual(int(m.group(1)), size // stride, r)
        self.assertGreater(int(m.group(1)), 0, r)
        self.assertGreater(int(m.group(2)), 0, r)
        self.assertGreater(int(m.group(3)), 0, r)  # both firmwares keep boot-services memory
        self.assertGreater(int(m.group(4)), 0, r)  # and runtime services

    def check_interrupts(self, run, lines, r):
        m = self.line(lines, r"standin:   interrupt mask at entry ([0-9a-f]+) \((.*)\)$", r)
        m2 = self.line(lines, r"standin:   interrupts unmasked for (\d+) ms under the stand-in's "
                              r"vectors(.*): (\d+) taken$", r)
        self.assertEqual(m2.group(2), "", "the counter ran through the wait\n%s" % r)
        timers = self.line(lines, r"standin:   timers: physical control ([0-9a-f]+), virtual control ([0-9a-f]+)$", r)
        enabled = any(int(t, 16) & 1 for t in timers.groups())
        if run.row.exit == "left":
            self.assertEqual(int(m.group(1), 16) & 0x3c0, 0x3c0, r)
            self.assertEqual(m2.group(3), "0", r)
            self.assertFalse(enabled, "the firmware's timer stopped\n%s" % r)
        else:
            ticks = TICKS_WHEN_KEPT[run.firmware]
            self.assertEqual(enabled, ticks, r)
            self.assertEqual(int(m2.group(3)) > 0, ticks, r)


if __name__ == "__main__":
    unittest.main()
