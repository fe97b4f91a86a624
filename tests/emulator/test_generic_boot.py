"""A first look at the generic loader (bootstrap-generic.efi) on QEMU's virt
board under both firmwares, with no "-mem=": its whole log is visible on the
UART the firmware's description names, RAM comes from the firmware's memory
map, and the virt stand-in kernel is entered.

- U-Boot hands over a devicetree, edk2 ACPI tables: the console line names
  the description the UART came from.
- "-wait" waits for a key read through the firmware's input (under edk2 the
  firmware's terminal driver polls the UART and would take a key read from
  the UART itself) and goes on once it has one.
- A fatal boot waits at the reboot prompt for a key the same way, then
  resets through the firmware: QEMU, run with -no-reboot, exits.

The stand-in kernel's own checks of the KIP are not looked at here.
"""

import os
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
import images
from placement_model import lines_of

GENERIC_LOADER = os.path.join(harness.ARM64_DIR, "pkg", "bootstrap", "server",
                              "bootstrap-generic.efi")
RAM = "1G"
FIRMWARES = {"uboot": "devicetree", "edk2": "ACPI SPCR"}
RUN_TIMEOUT = 150
PROMPT = "Key press reboots..."
WAITING = "waiting for key input to continue..."


class Generic_boot_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "virt", ("kernel.elf", "root-pager.elf", "root-task.elf"), "q9-generic-boot-")
        k, pg, rt = images.kernel, images.pager, images.roottask
        cls.waiting = images.build(os.path.join(cls.dir, "wait.efi"), images.standard_set(),
                                   cmdline="bootstrap -wait", directory=cls.dir,
                                   loader=GENERIC_LOADER)
        # Fatal on purpose: built although the planned boot stops.
        cls.fatal = images.build(os.path.join(cls.dir, "fatal.efi"), [k(nodes="1"), pg(), rt()],
                                 cmdline="bootstrap", directory=cls.dir, loader=GENERIC_LOADER,
                                 unchecked=True)
        runs = [(image, fw, key) for fw in FIRMWARES
                for image, key in ((cls.waiting, WAITING), (cls.fatal, PROMPT))]
        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(lambda run: cls.boot(*run), runs))
        cls.results = {(os.path.basename(image), fw): r for (image, fw, _), r in zip(runs, results)}

    @staticmethod
    def boot(image, firmware, key):
        return harness.run(image, board="virt-" + firmware, ram=RAM, timeout=RUN_TIMEOUT,
                           icount=firmware == "edk2", keys=[harness.Key(key, b"k")])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_loaders_log_is_visible_and_the_kernel_is_entered(self):
        for fw, source in FIRMWARES.items():
            with self.subTest(firmware=fw):
                r = self.results[("wait.efi", fw)]
                log = lines_of(r.log)
                self.assertIn("  Console: PL011 UART at 9000000 (%s)" % source, log, r)
                self.assertIn("    ...going on.", log, r)
                self.assertEqual(r.keys_sent, 1, r)
                self.assertIn("Q9 Bootstrapper", log, r)
                self.assertTrue(any(l.startswith("  RAM from the firmware's memory map: ")
                                    for l in log), r)
                self.assert_ram_around_the_firmwares_areas(log, r)
                self.assertTrue(any(l.startswith("  Starting kernel ") for l in log), r)
                self.assertIn("standin: Q9 stand-in kernel entered at 49200000", log, r)
                self.assertIn('standin:   platform "generic"', log, r)

    def assert_ram_around_the_firmwares_areas(self, log, r):
        """RAM from QEMU's first byte to its last, none of it inside an
        area the firmware keeps (runtime, ACPI: no longer also RAM)."""
        ram = [(int(m.group(1), 16), int(m.group(2), 16)) for m in
               (re.fullmatch(r"  RAM: ([0-9a-f]{16}) - ([0-9a-f]{16}): \d+kB", l) for l in log) if m]
        self.assertTrue(ram, r)
        self.assertEqual((ram[0][0], ram[-1][1]), (0x40000000, 0x7fffffff), r)
        areas = [(int(m.group(1), 16), int(m.group(2), 16)) for m in
                 (re.fullmatch(r"    \[ *([0-9a-f]+), *([0-9a-f]+)\] \{ *[0-9a-f]+\} Arch +\S+", l)
                  for l in log) if m]
        self.assertTrue(areas, r)
        for b, e in ram:
            for ab, ae in areas:
                self.assertTrue(e < ab or ae < b, "RAM %x-%x over area %x-%x\n%s" % (b, e, ab, ae, r))

    def test_a_fatal_boot_waits_for_a_key_then_resets(self):
        for fw in FIRMWARES:
            with self.subTest(firmware=fw):
                r = self.results[("fatal.efi", fw)]
                self.assertIn("No kernel module available", r.log, r)
                self.assertIn(PROMPT, r.log, r)
                self.assertEqual(r.keys_sent, 1, r)
                self.assertEqual(r.outcome, "exit", r)
                self.assertEqual(r.exit_code, 0, r)
                self.assertNotIn("standin:", r.log, r)


if __name__ == "__main__":
    unittest.main()
