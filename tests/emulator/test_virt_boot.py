"""The whole boot under real UEFI firmware on QEMU's virt board (4 GiB),
under edk2 and under U-Boot: boot images with the virt stand-in payloads
(PL011 console) and the RAM given by "-mem=" inside free RAM.

virt has no UART at the ZynqMP board's 0xFF000000; with 4 GiB that address
is RAM that neither firmware uses, so the loader's own log goes nowhere and
only the firmware's lines and the stand-in kernel's report are visible.

Every row must reach the stand-in kernel under both firmwares and end in
its verdict PASS, with the KIP, the entries and each module's place, size
and checksum as the inputs determine them. edk2 maps memory that it counts
as free without execute permission: the kernel runs there only because the
loader claims what it places (docs/firmware-notes.md).

A fatal boot with "-noserial" (no prompt, no key awaited) must end in a
real reset, which QEMU, run with -no-reboot, turns into its exit: the
board's reset writes do nothing on virt, the firmware's ResetSystem does.

Now and then, mostly on a busy machine, edk2 stops before its boot manager
has even loaded the image: its log ends at the screen set-up, without the
"BdsDxe: loading" line it prints before it reads the image, so none of the
loader's code has run. Such a run says nothing about the loader; it is run
once more, and a second such stop fails.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images
from placement_model import Expected_boot, lines_of

RAM = "4G"
MEM = "-mem=512M@0x49000000"
FIRMWARES = ("edk2", "uboot")
# Bounds a whole run, firmware start included; a hang fails.
RUN_TIMEOUT = 150
WORKERS = 3
# Where the firmware loads the image does not matter for the placements as
# long as it lies outside the "-mem=" range; the model needs some address.
NOMINAL_LOAD = 0x100000000
PRESET = 0x5a


@dataclass
class Row:
    name: str
    modules: list
    cmdline: str
    check: str = "pass"          # "pass": the kernel's verdict; "reset": QEMU exits, no kernel
    el2: bool = False
    present: list = field(default_factory=list)  # lines of the kernel's report


def rows():
    k, pg, rt, pl = images.kernel, images.pager, images.roottask, images.plain
    std = images.standard_set
    return [
        Row("standard", std(), "bootstrap " + MEM),
        Row("modaddr", std(), "bootstrap %s -modaddr 0x50000000" % MEM),
        Row("relocated root task", [k(), pg(), rt("root-task-reloc.elf")], "bootstrap " + MEM),
        Row("two nodes", [k(), pg(), rt(), pl("table.bin", "t", nodes="0"),
                          pl("one.bin", nodes="0-1")], "bootstrap " + MEM),
        Row("presetting", std("preset=0x%x" % PRESET),
            "bootstrap %s -presetmem=0x%x" % (MEM, PRESET),
            present=["standin:   free RAM below the kernel preset"]),
        Row("EL2", std(), "bootstrap " + MEM, el2=True, present=["standin: running at EL2"]),
        Row("fatal, noserial", [k(nodes="1"), pg(), rt()], "bootstrap %s -noserial" % MEM,
            check="reset"),
    ]


class Virt_boot_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "virt", ("kernel.elf", "root-pager.elf", "root-task.elf", "root-task-reloc.elf"),
            "q9-virt-boot-")
        cls.rows = rows()
        for i, row in enumerate(cls.rows):
            # The fatal row stops the boot on purpose.
            row.image = images.build(os.path.join(cls.dir, "boot%d.efi" % i), row.modules,
                                     cmdline=row.cmdline, board="virt", directory=cls.dir,
                                     unchecked=row.check == "reset")
        runs = [(row, fw) for row in cls.rows for fw in FIRMWARES]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            results = list(pool.map(lambda run: cls.boot(*run), runs))
        cls.results = {(row.name, fw): r for (row, fw), r in zip(runs, results)}

    @staticmethod
    def boot(row, firmware):
        return harness.run(row.image, board="virt-" + firmware, ram=RAM, el2=row.el2,
                           timeout=RUN_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assert_kernel_passed(self, row, r):
        e = Expected_boot(row.image, row.modules, self.dir, harness.parse_size(RAM),
                          load=NOMINAL_LOAD)
        log = lines_of(r.log)
        self.assertIn("EFI Q9::Bootstrap", log, r)
        self.assertEqual(r.outcome, "exit", r)
        self.assertIn("standin: Q9 stand-in kernel entered at %08x" % e.kernel_entry, log, r)
        self.assertIn("standin: KIP node 0 at 0x%x: version 87004444" % e.kip, log, r)
        self.assertIn("standin: module information block at %016x: %d modules"
                      % (e.mbi, len(e.entries)), log, r)
        self.assertEqual([l for l in log if l.startswith("standin:   module ")],
                         e.module_report(), r)
        self.assertIn("standin:   pager0_ip %08x" % e.pager0_ip, log, r)
        self.assertIn("standin:   roottask_ip %08x" % e.roottask_ip, log, r)
        self.assertIn("standin: kernel options node 0 at 0x%x" % e.options, log, r)
        for line in row.present:
            self.assertTrue(any(l.startswith(line) for l in log), line + "\n" + str(r))
        self.assertTrue(any(re.fullmatch(r"standin: verdict: PASS \(\d+ checks\)", l)
                            for l in log), r)
        self.assertNotIn("FAIL", r.log, r)
        self.assertEqual(r.exit_code, 0, r)

    def assert_reset(self, r):
        """QEMU ended by itself, soon, with the kernel never entered and no
        exception reported by the firmware."""
        self.assertIn("EFI Q9::Bootstrap", r.log, r)
        self.assertEqual(r.outcome, "exit", r)
        self.assertEqual(r.exit_code, 0, r)
        self.assertNotIn("standin:", r.log, r)
        for sign in ("Synchronous Exception", "Synchronous Abort", "EFI LOAD FAILED"):
            self.assertNotIn(sign, r.log, r)

    def test_every_row_under_both_firmwares(self):
        for row in self.rows:
            for fw in FIRMWARES:
                with self.subTest(row=row.name, firmware=fw):
                    r = self.results[(row.name, fw)]
                    if row.check == "pass":
                        self.assert_kernel_passed(row, r)
                    else:
                        self.assert_reset(r)


if __name__ == "__main__":
    unittest.main()
