"""The generic loader under U-Boot on QEMU's virt board with a devicetree
whose first UART is one the loader must not drive, while U-Boot keeps its
own console: the tree has no stdout-path (so the loader takes the first
enabled UART in tree order) and names U-Boot's PL011 in /aliases (so U-Boot
still finds it). Each row puts one damaged UART node first in QEMU's tree:
nothing answers at its address (U-Boot maps it as normal memory), U-Boot
does not map its address at all, its "reg" has size 0, it lies above the
processor's physical address range (40 bits on the Cortex-A53), inside RAM,
at the module block's address in the loaded image, or it is a 16550 whose
32-bit accesses do not fit its byte-spaced registers.

After the loader's greeting each boot names the UART and why it is ignored
in one line, stays on the firmware's console (the loader's whole log shows
through U-Boot, and is compared with the model of the boot) and tells the
kernel of no UART: the stand-in kernel, printing through semihosting, reads
"uart description: not declared" and passes.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import devicetree
import generic_model
import harness
import images
from placement_model import lines_of

RAM = "1G"
RAM_BASE = 0x40000000
PL011 = 0x09000000
RUN_TIMEOUT = 180
WORKERS = 3
MODULE_BLOCK = "module block"   # a row whose address is the boot's own modinfo region


@dataclass
class Row:
    name: str
    compatible: str
    base: object            # an address, or MODULE_BLOCK
    size: int
    line: str               # after "  Console: devicetree "
    extra: tuple = ()       # further (property, value) pairs of the node


ROWS = [
    # U-Boot maps the whole range it keeps for RAM as normal memory, far
    # beyond the RAM QEMU gives, so its translation names the reason.
    Row("nothing answers at 0x2_0000_0000", "arm,pl011", 0x200000000, 0x1000,
        "PL011 UART at 200000000 ignored: mapped by the firmware as normal memory, not as a device"),
    # Between the RAM range U-Boot maps and its high PCIe windows: no mapping.
    Row("an address the firmware does not map", "arm,pl011", 0x4000000000, 0x1000,
        "PL011 UART at 4000000000 ignored: not mapped by the firmware"),
    Row("reg of size 0 at 0x9100000", "arm,pl011", 0x9100000, 0,
        "PL011 UART at 9100000 ignored: reg size smaller than the driver's register window"),
    Row("above the processor's address range", "arm,pl011", 1 << 40, 0x1000,
        "PL011 UART at 10000000000 ignored: at or above the processor's physical address range"),
    Row("inside RAM", "arm,pl011", RAM_BASE + 0x8000000, 0x1000,
        "PL011 UART at 48000000 ignored: inside memory the firmware's map describes"),
    Row("at the module block's address", "arm,pl011", MODULE_BLOCK, 0x1000,
        "PL011 UART at %x ignored: inside memory the firmware's map describes"),
    Row("16550 with 32-bit accesses and no reg-shift", "ns16550a", 0x9040000, 0x1000,
        "16550 UART at 9040000 ignored: 16550 access width wider than its register spacing "
        "(reg-io-width above 1 << reg-shift)",
        extra=(("reg-io-width", devicetree.cells(4)),)),
]


def damaged_tree(virt_dtb, row, base):
    """QEMU's tree without stdout-path, U-Boot's PL011 in /aliases and the
    row's UART first."""
    dtb = devicetree.remove_property(virt_dtb, "/chosen", "stdout-path")
    dtb = devicetree.add_first_node(dtb, "aliases",
                                    [("serial0", devicetree.string("/pl011@%x" % PL011))])
    props = [("compatible", devicetree.string(row.compatible)),
             ("reg", devicetree.cells(base >> 32, base & 0xffffffff, row.size >> 32,
                                      row.size & 0xffffffff))] + list(row.extra)
    return devicetree.add_first_node(dtb, "serial@%x" % base, props)


def module_block(log):
    """Where the boot's module block (its modinfo region) lies."""
    regions = generic_model.final_regions(generic_model.loader_lines(log))
    return next(r[0] for r in regions if r[3] == "modinfo")


class Damaged_uart_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "generic", ("kernel.elf", "root-pager.elf", "root-task.elf"), "q9-damaged-uart-",
            loader=harness.GENERIC_LOADER_IMAGE)
        k = "ram=0x%x:0x%x uart=none firmware=dt" % (RAM_BASE, harness.parse_size(RAM))
        cls.modules = [images.kernel(args=k), images.pager(), images.roottask()]
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), cls.modules,
                                 cmdline="bootstrap", directory=cls.dir,
                                 loader=harness.GENERIC_LOADER_IMAGE, unchecked=True)
        with open(devicetree.dump_virt(os.path.join(cls.dir, "virt.dtb"), ram=RAM), "rb") as f:
            cls.virt_dtb = f.read()
        cls.results = {}
        fixed = [r for r in ROWS if r.base != MODULE_BLOCK]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            for row, r in zip(fixed, pool.map(lambda row: cls.boot(row, row.base), fixed)):
                cls.results[row.name] = (row.base, r)
        # The image lies where U-Boot put it in the other boots, whose trees
        # are of the same size; the row checks that its own boot agrees.
        block = module_block(cls.results[fixed[0].name][1].log)
        for row in ROWS:
            if row.base == MODULE_BLOCK:
                cls.results[row.name] = (block, cls.boot(row, block))

    @classmethod
    def boot(cls, row, base):
        path = os.path.join(cls.dir, "damaged-%x.dtb" % base)
        with open(path, "wb") as f:
            f.write(damaged_tree(cls.virt_dtb, row, base))
        return harness.run(cls.image, board="virt-uboot", ram=RAM, timeout=RUN_TIMEOUT,
                           extra_args=["-dtb", path])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_each_damaged_uart_is_named_and_the_boot_goes_on_on_the_firmware_console(self):
        for row in ROWS:
            with self.subTest(row=row.name):
                base, r = self.results[row.name]
                self.assertEqual(r.outcome, "exit", r)
                log = lines_of(generic_model.clean(r.log))
                greeting = [i for i, l in enumerate(log) if l.startswith(generic_model.GREETING)]
                self.assertEqual(len(greeting), 1, r)
                line = "  Console: devicetree " + (row.line % base if "%x" in row.line else row.line)
                after = [l for l in log[greeting[0] + 1:] if l not in generic_model.EARLY_LINES]
                self.assertEqual(after[:2], [line, "  Console: the firmware's (no UART described)"], r)
                if row.base == MODULE_BLOCK:
                    self.assertEqual(module_block(r.log), base, "the image lies where it did\n%s" % r)
                # The whole log, on U-Boot's console, as the inputs determine it.
                e = generic_model.Generic_boot(self.image, self.modules, self.dir, r.log,
                                               harness.parse_size(RAM), RAM_BASE)
                self.assertEqual(generic_model.loader_lines(r.log), e.lines, r)
                self.assertEqual(e.console_notes, [line], r)
                report = generic_model.clean(r.stderr)
                self.assertTrue(re.search(r"^standin: verdict: PASS \(\d+ checks\)$", report, re.M), r)
                self.assertIn("standin:   uart description: not declared", report, r)
                self.assertEqual(r.exit_code, 0, r)
                for sign in ("Synchronous Exception", "Synchronous Abort", "data abort"):
                    self.assertNotIn(sign, r.log, r)


if __name__ == "__main__":
    unittest.main()
