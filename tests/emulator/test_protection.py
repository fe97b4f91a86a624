"""The loader keeps off what it runs on: the firmware's memory (what the
firmware's memory map does not report as free) and its own stack, and it
switches the firmware's watchdog off.

On the emulated ZCU102 the test firmware lives in the on-chip memory (OCM),
where the loader also runs on the firmware's stack. The loader is told with
"-mem=" that the OCM is RAM, so that

- the packed modules, placed behind a "-modaddr" inside the firmware's
  stack, would overwrite the stack and the firmware's data, and
- "-presetmem=" would fill the firmware's code, page tables and stack.

Both boots must reach the stand-in kernel, whose checks must pass, with
every move and every preset range clear of the memory the firmware's map
reports in use (read from the firmware's service trace) and of every module
the block lists. Under U-Boot on virt, presetting is run over the top of RAM,
where U-Boot, its stack and the loaded image live.

The watchdog rows shorten the test firmware's watchdog (armed before the
loader starts) far below the boot time and hold a "-wait" for seconds: the
boot must survive both.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images
from layout import firmware_header

RUN_TIMEOUT = 180
RAM = "256M"
LOAD_ADDRESS = 0x4000000   # inside the "-mem=" RAM below
OCM = (firmware_header()["FW_OCM_BASE"], 0xFFFFFFFF)
HANDOFF = firmware_header()["FW_HANDOFF_ADDRESS"]
OCM_AS_RAM = "-mem=256M@0 -mem=256K@0xFFFC0000"
EFI_CONVENTIONAL = 7
EFI_LOADER_CODE, EFI_LOADER_DATA = 1, 2
PRESET = 0x5a
PROMPT = harness.PROMPT

MAP_LINE = re.compile(r"fw: trace:   memory type (\d+) \[0x([0-9a-f]+), 0x([0-9a-f]+)\)")
MOVE_LINE = re.compile(r"  moving module (\d+) \{ [0-9a-f]+-[0-9a-f]+ \} -> "
                       r"\{ ([0-9a-f]+)-([0-9a-f]+) \}")
PRESET_LINE = re.compile(r"Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x([0-9a-f]+)'")
MODULE_LINE = re.compile(r"standin:   module \d+: type \d+ ([0-9a-f]+) - ([0-9a-f]+) ")


def firmware_symbol(name):
    out = subprocess.run(["aarch64-linux-gnu-nm", harness.FIRMWARE], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise AssertionError("%s not in %s" % (name, harness.FIRMWARE))


def in_use(log):
    """The ranges [b, e] the firmware's memory map reports as not free."""
    used = []
    for m in MAP_LINE.finditer(log):
        t, b, e = int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16)
        if t not in (EFI_CONVENTIONAL, EFI_LOADER_CODE, EFI_LOADER_DATA):
            used.append((b, e - 1))
    return used


def overlaps(a, b):
    return a[0] <= b[1] and b[0] <= a[1]


def ranges(pattern, log):
    return [(int(m.group(1), 16), int(m.group(2), 16)) for m in pattern.finditer(log)]


@dataclass
class Case:
    name: str
    modules: list
    cmdline: str
    run: dict = field(default_factory=dict)
    keys: list = field(default_factory=list)


class Protection_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-protect-")
        stack_top = firmware_symbol("__stack_top")
        # Inside the firmware's stack, four pages below the frames of the
        # running firmware and loader.
        cls.modaddr = (stack_top & ~0xFFF) - 0x4000
        kernel_size = os.path.getsize(os.path.join(images.payload_dir(), "kernel.elf"))
        room = HANDOFF - images.up(stack_top)
        if images.up(kernel_size) > room:
            raise AssertionError("the test firmware's free OCM (0x%x bytes behind its stack) no "
                                 "longer holds the kernel module (0x%x bytes)" % (room, kernel_size))
        zcu = dict(ram=RAM, load_address=LOAD_ADDRESS, trace_services=True)
        preset_set = images.standard_set(kernel_args="preset=0x%x" % PRESET)
        cls.cases = [
            # Only the kernel: its module fits the free OCM behind the stack.
            Case("modules", [images.kernel()],
                 "bootstrap %s -modaddr 0x%x" % (OCM_AS_RAM, cls.modaddr), zcu),
            Case("preset", preset_set,
                 "bootstrap %s -presetmem=0x%x" % (OCM_AS_RAM, PRESET), zcu),
            Case("watchdog", images.standard_set(), "bootstrap",
                 dict(zcu, watchdog_ms=200)),
            Case("wait", images.standard_set(), "bootstrap -wait",
                 dict(zcu, watchdog_ms=500),
                 [harness.Key("waiting for key input", b"w", delay=3.0)]),
            Case("uboot-preset", [images.kernel(args="preset=0x%x" % PRESET),
                                  images.pager(), images.roottask()],
                 "bootstrap -mem=512M@0x49000000 -mem=64M@0x13c000000 "
                 "-presetmem=0x%x" % PRESET,
                 dict(board="virt-uboot", ram="4G")),
        ]
        for c in cls.cases:
            board = "virt" if c.run.get("board", "").startswith("virt") else "zcu102"
            c.image = images.build(os.path.join(cls.dir, c.name + ".efi"), c.modules,
                                   cmdline=c.cmdline, board=board)
        with ThreadPoolExecutor(max_workers=2) as pool:
            # A boot that fails ends at the reboot prompt: the key ends it.
            futures = {c.name: pool.submit(harness.run, c.image, timeout=RUN_TIMEOUT,
                                           keys=c.keys + [harness.Key(PROMPT, b"k")], **c.run)
                       for c in cls.cases}
            cls.results = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def assert_kernel_passed(self, r):
        self.assertIn("standin: verdict: PASS", r.log, r)
        self.assertEqual(r.outcome, "exit", r)
        self.assertEqual(r.exit_code, 0, r)

    def test_packed_modules_go_past_the_stack_and_the_firmware(self):
        r = self.results["modules"]
        self.assert_kernel_passed(r)
        used = in_use(r.log)
        self.assertTrue(any(b <= self.modaddr <= e for b, e in used),
                        "the -modaddr given is not firmware memory: %x in %s" % (self.modaddr, used))
        moves = [(int(m.group(2), 16), int(m.group(3), 16)) for m in MOVE_LINE.finditer(r.log)]
        self.assertEqual(len(moves), 1, r)
        target = moves[0]
        self.assertGreater(target[0], self.modaddr, r)
        self.assertTrue(OCM[0] <= target[0] and target[1] < HANDOFF, r)
        for u in used:
            self.assertFalse(overlaps(target, u), "module moved to %x-%x over %x-%x" % (target + u))

    def test_presetting_spares_the_firmware_the_stack_and_the_modules(self):
        r = self.results["preset"]
        self.assert_kernel_passed(r)
        preset = ranges(PRESET_LINE, r.log)
        self.assertTrue(preset, r)
        # The free OCM behind the stack is RAM here, and it was preset.
        self.assertTrue(any(OCM[0] <= b and e < HANDOFF for b, e in preset), r)
        modules = [(b, e - 1) for b, e in ranges(MODULE_LINE, r.log)]
        self.assertEqual(len(modules), 3, r)
        # The firmware's trace lists what it keeps (its code, data and stack).
        used = in_use(r.log)
        self.assertTrue(any(b <= self.modaddr <= e for b, e in used),
                        "the firmware's trace shows no map entry over its stack: %s\n%s" % (used, r))
        for p in preset:
            for u in used + modules:
                self.assertFalse(overlaps(p, u), "%x-%x presets %x-%x" % (p + u))

    def test_a_short_watchdog_and_a_long_wait_do_not_reset_the_boot(self):
        for name in ("watchdog", "wait"):
            with self.subTest(name):
                r = self.results[name]
                self.assert_kernel_passed(r)
                self.assertIn("fw: watchdog off", r.log, r)
                self.assertNotIn("fw: end of run: watchdog", r.log, r)
        self.assertIn("    ...going on.", self.results["wait"].log)

    def test_uboot_boots_with_presetting_over_its_own_memory(self):
        r = self.results["uboot-preset"]
        self.assertIn("EFI Q9::Bootstrap", r.log, r)
        self.assertIn("standin:   free RAM below the kernel preset", r.log, r)
        self.assert_kernel_passed(r)


if __name__ == "__main__":
    unittest.main()
