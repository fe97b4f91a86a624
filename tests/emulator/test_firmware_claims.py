"""A placement the firmware will not give, on the emulated ZCU102.

The loader claims every range it writes from the firmware before it writes
there. The test firmware can be told to refuse the pages of one range
although its memory map keeps showing them free (refuse_claims), as firmware
that took them for itself meanwhile would. A boot of the standard image
whose refused range covers the kernel's first segment, the packed modules
behind -modaddr or the module information block ends in the loader's fatal
message naming a range that overlaps the refused one and the firmware's
status, then the reboot prompt and a reset, under both reset models of the
firmware. A refused range clear of every placement leaves the boot alone.

Where things go is read from one boot without a refused range: the stand-in
kernel reports the module information block and the modules it received,
the loader lists its regions; the kernel's segments come from kernel.elf.
"""

import os
import re
import shutil
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import harness
import images
from test_failure_paths import PROMPT, assert_fatal_end

RUN_TIMEOUT = 120
RAM = "256M"
LOAD_ADDRESS = 0x4000000
MIB = 1 << 20
EFI_OUT_OF_RESOURCES = 0x8000000000000009
REFUSED = re.compile(r"fatal: could not claim ([0-9a-f]+)-([0-9a-f]+) from "
                     r"the firmware \(status ([0-9a-f]+)\)")

# The stand-in kernel's report of what it received, and the loader's
# regions list (inclusive ends).
MBI_LINE = re.compile(r"standin: module information block at ([0-9a-f]+):")
MODULE_LINE = re.compile(r"standin:   module \d+: type \d+ ([0-9a-f]+) - ([0-9a-f]+) ")
REGION_LINE = re.compile(r"^ +\[ *([0-9a-f]+), *([0-9a-f]+)\] \{", re.M)


@dataclass
class Placements:
    """Where the boot without a refused range put things: [begin, end)."""
    kernel_segment: tuple
    modules: tuple
    mbi: tuple
    all: list

    @classmethod
    def of(cls, log):
        kernel = images.Elf(os.path.join(images.payload_dir(), "kernel.elf"))
        first = kernel.loaded()[0]
        segment = (first.paddr, first.paddr + first.memsz)
        modules = [(int(b, 16), int(e, 16)) for b, e in MODULE_LINE.findall(log)]
        mbi = int(MBI_LINE.search(log).group(1), 16)
        regions = [(int(b, 16), int(e, 16) + 1) for b, e in REGION_LINE.findall(log)]
        return cls(segment, (modules[0][0], modules[-1][1]), (mbi, mbi + images.PAGE),
                   regions + modules + [segment])


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1]


@dataclass
class Case:
    name: str
    refused: object    # function(Placements) -> (begin, end)
    fatal: bool = True


CASES = [
    Case("kernel's first segment", lambda p: p.kernel_segment),
    Case("modules behind -modaddr", lambda p: p.modules),
    # One byte inside the block refuses its page.
    Case("module information block", lambda p: (p.mbi[0] + 8, p.mbi[0] + 9)),
    Case("clear of every placement", lambda p: (192 * MIB, 194 * MIB), fatal=False),
]
RESETS = ("writes", "board")


def boot(image, refuse=None, reset=None):
    return harness.run(image, ram=RAM, timeout=RUN_TIMEOUT, load_address=LOAD_ADDRESS,
                       refuse_claims=refuse, reset=reset,
                       keys=[harness.Key(PROMPT, b"r")])


class Refused_claim_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-claims-")
        cls.image = images.build(os.path.join(cls.dir, "standard.efi"), images.standard_set())
        cls.plain = boot(cls.image)
        cls.placements = None
        if "standin: verdict: PASS" in cls.plain.log:
            cls.placements = Placements.of(cls.plain.log)
        runs = [(c, reset) for c in CASES for reset in (RESETS if c.fatal else (None,))]
        with ThreadPoolExecutor(max_workers=3) as pool:
            futures = {(c.name, reset): pool.submit(boot, cls.image, c.refused(cls.placements),
                                                    reset)
                       for c, reset in runs} if cls.placements else {}
            cls.results = {key: f.result() for key, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_placements_come_from_a_passing_boot(self):
        self.assertIsNotNone(self.placements, self.plain)
        p = self.placements
        self.assertNotIn("could not claim", self.plain.log)
        # The rows aim where the loader put things, and the last one aims
        # where it put nothing.
        for c in CASES:
            refused = c.refused(p)
            self.assertLess(refused[0], refused[1], c.name)
            hits = [r for r in p.all if overlaps(r, refused)]
            self.assertEqual(bool(hits), c.fatal, (c.name, hits))

    def test_a_refused_placement_ends_in_the_fatal_message_and_a_reset(self):
        self.assertIsNotNone(self.placements, self.plain)
        for c in CASES:
            if not c.fatal:
                continue
            refused = c.refused(self.placements)
            for reset in RESETS:
                with self.subTest(c.name, reset=reset):
                    r = self.results[(c.name, reset)]
                    m = REFUSED.search(r.log)
                    self.assertIsNotNone(m, r)
                    first, last, status = (int(g, 16) for g in m.groups())
                    self.assertTrue(overlaps((first, last + 1), refused),
                                    (m.group(0), [hex(a) for a in refused]))
                    self.assertEqual(status, EFI_OUT_OF_RESOURCES, m.group(0))
                    assert_fatal_end(self, r, m.end(), reset)

    def test_a_refused_range_clear_of_the_placements_leaves_the_boot_alone(self):
        self.assertIsNotNone(self.placements, self.plain)
        for c in CASES:
            if c.fatal:
                continue
            with self.subTest(c.name):
                r = self.results[(c.name, None)]
                self.assertIn("fw: claims refused", r.log, r)
                self.assertNotIn("could not claim", r.log, r)
                self.assertIn("standin: verdict: PASS", r.log, r)
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)


if __name__ == "__main__":
    unittest.main()
