"""The whole boot under real UEFI firmware on QEMU's virt board (4 GiB): a
boot image with the virt stand-in payloads (PL011 console) and the RAM given
by "-mem=" inside free RAM.

virt has no UART at the ZynqMP board's 0xFF000000; with 4 GiB that address
is RAM that neither firmware uses, so the loader's own log goes nowhere and
only the firmware's lines and the stand-in kernel's report are visible.

- U-Boot: the stand-in kernel starts and reports what the inputs determine
  (its KIP, the entries, each module's place, size and checksum), then ends
  the run with its verdict through semihosting.
- edk2: the loader runs to the kernel start; edk2 maps the memory it
  considers free without execute permission, so the kernel's first
  instruction fetch faults at the kernel entry (docs/firmware-notes.md).
"""

import os
import re
import shutil
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
import images
from test_boot_e2e import Expected_boot, lines_of

RAM = "4G"
CMDLINE = "bootstrap -mem=512M@0x49000000"
# Bounds a whole run, firmware start included; a hang fails.
RUN_TIMEOUT = 240
# Where the firmware loads the image does not matter for the placements as
# long as it lies outside the "-mem=" range; the model needs some address.
NOMINAL_LOAD = 0x100000000


class Virt_boot_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.payloads = images.payload_dir("virt")
        cls.modules = images.standard_set()
        needed = [images.TOOL, harness.LOADER_IMAGE] + [
            os.path.join(cls.payloads, m.file) for m in cls.modules]
        missing = [p for p in needed if not os.path.exists(p)]
        if missing:
            raise AssertionError("not built: " + ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="q9-virt-boot-")
        cls.image = images.build(os.path.join(cls.dir, "boot.efi"), cls.modules,
                                 cmdline=CMDLINE, board="virt")
        cls.expected = Expected_boot(cls.image, cls.modules, cls.payloads,
                                     harness.parse_size(RAM), load=NOMINAL_LOAD)
        kernel_entry = cls.expected.kernel_entry
        runs = {
            "uboot": dict(board="virt-uboot"),
            "edk2": dict(board="virt-edk2",
                         until="Synchronous Exception at 0x%016X" % kernel_entry),
        }
        with ThreadPoolExecutor(max_workers=2) as pool:
            futures = {name: pool.submit(harness.run, cls.image, ram=RAM,
                                         timeout=RUN_TIMEOUT, **options)
                       for name, options in runs.items()}
            cls.results = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_uboot_starts_the_kernel_with_everything_in_place(self):
        r = self.results["uboot"]
        e = self.expected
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
        self.assertTrue(any(re.fullmatch(r"standin: verdict: PASS \(\d+ checks\)", l)
                            for l in log), r)
        self.assertNotIn("FAIL", r.log, r)
        self.assertEqual(r.exit_code, 0, r)

    def test_edk2_runs_the_loader_to_the_kernel_entry(self):
        r = self.results["edk2"]
        self.assertEqual(r.outcome, "until", r)
        after = r.log[r.log.index("EFI Q9::Bootstrap"):]
        # The fault is the kernel's first instruction: nothing ran there.
        self.assertNotIn("standin:", after, r)
        first = re.search(r"Synchronous Exception at 0x([0-9A-F]+)", after)
        self.assertEqual(int(first.group(1), 16), self.expected.kernel_entry, r)


if __name__ == "__main__":
    unittest.main()
