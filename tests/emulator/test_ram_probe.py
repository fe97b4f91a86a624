"""The RAM-size probe on the emulated ZCU102, on boards of 512 MiB, 1 GiB
and 2 GiB.

DDR on a real board repeats at its size; the test firmware models that by
mapping the window above a small RAM onto the RAM again. The probe writes 0
at every power of two from its start value up to 2 GiB, the marker at
address 0, and finds the size where the marker shows through. Each run
boots the demo payload to the stand-in kernel, so the probe's accesses to
address 0 and through the data cache are those of the real loader on the
target; the expected lines are computed from the board and the image.
"""

import os
import shutil
import tempfile
import unittest

import harness
import images
import pecoff

MiB = 1 << 20
GiB = 1 << 30
RUN_TIMEOUT = 120
# The loader is loaded low on the small boards, below the module area
# (0x01100000), so that it is inside their RAM.
LOW_LOAD = 0x01000000


def scan_start(loaded_end):
    """The probe's first address: the power of two at or above the image
    end rounded up to 1 MiB (at least 1 MiB, at most 2 GiB)."""
    m = min(images.up(loaded_end, MiB), 2 * GiB)
    s = MiB
    while s < m:
        s *= 2
    return s


def probe_lines(ram, repeats, loaded_end):
    start = scan_start(loaded_end)
    lines = ["  Scanning up to 2048 MB RAM, starting at offset %dMB" % (start // MiB)]
    size, note = 2 * GiB, ""
    if repeats:
        a = start
        while a <= 0x7FFFFFFF:
            if a >= ram:  # the first probe address that aliases address 0
                size, note = a, " (Limited by Scan)"
                break
            a *= 2
    lines.append("  Memory size is %dMB%s (%08x - %08x)" % (size // MiB, note, 0, size - 1))
    return lines, size


class Ram_probe_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-ram-probe-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), images.standard_set())
        cls.image_size = pecoff.read(cls.image).size_of_image

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def boot(self, ram, repeats, load_address):
        return harness.run(self.image, timeout=RUN_TIMEOUT, ram="%dM" % (ram // MiB),
                           ram_repeats=repeats, load_address=load_address)

    def test_the_probe_finds_the_size_of_the_board(self):
        cases = [
            # ram, repeats, load address
            (512 * MiB, True, LOW_LOAD),
            (1 * GiB, True, LOW_LOAD),
            (2 * GiB, False, LOW_LOAD),
            (2 * GiB, False, harness.DEFAULT_LOAD_ADDRESS),
        ]
        for ram, repeats, load in cases:
            with self.subTest(ram=ram, repeats=repeats, load=hex(load)):
                r = self.boot(ram, repeats, load)
                expected, size = probe_lines(ram, repeats, load + self.image_size)
                log = r.log.replace("\r\n", "\n").splitlines()
                at = log.index(expected[0]) if expected[0] in log else -1
                self.assertGreaterEqual(at, 0, r)
                self.assertEqual(log[at:at + 2], expected, r)
                self.assertIn("  RAM: %016x - %016x: %dkB" % (0, size - 1, size >> 10), log, r)
                self.assertIn("  Total RAM: %dMB" % (size // MiB), log, r)
                self.assertEqual(r.outcome, "exit", r)
                self.assertIn("standin: verdict: PASS", r.log, r)
                self.assertEqual(r.exit_code, 0, r)


if __name__ == "__main__":
    unittest.main()
