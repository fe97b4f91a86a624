"""q9image plan's defaults for the generic board are the runner's virt
boards. Each row boots an image of bootstrap-generic.efi under U-Boot or
edk2 and plans the same image with nothing but the firmware's name (and the
RAM where it is not the runner's default 1 GiB):

- the planned load address is the one the firmware chose (the boot's
  "modinfo" region less its offset in the image): with the recorded map at
  1 GiB, and with the RAM alone at other sizes, above 4 GiB included, for
  images small and large (edk2 reads a large file into a buffer that pushes
  the image down: a row each side of that);
- at 1 GiB, where the recorded map and devicetree are the firmware's own,
  the plan prints the boot's regions list, KIP memory descriptors and
  module information block (but for the CRC of U-Boot's devicetree, whose
  /chosen/rng-seed is new in every boot).
"""

import os
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import generic_model
import harness
import images
import plan_check
from placement_model import lines_of

RAM_BASE = 0x40000000
MIB = 1 << 20
RUN_TIMEOUT = 240
WORKERS = 3
DESCRIPTION = {"uboot": "dt", "edk2": "acpi"}


@dataclass
class Row:
    firmware: str
    ram: str
    module_mib: int = 0      # a further module of this many MiB
    whole: bool = False      # the whole end of the boot, not only the load address


ROWS = [
    Row("uboot", "1G", whole=True),
    Row("edk2", "1G", whole=True),
    Row("uboot", "1G", 40, whole=True),
    # edk2 keeps room for a file of up to about 32 MiB; a larger one is read
    # into the highest free pages, and the image goes below it.
    Row("edk2", "1G", 16, whole=True),
    Row("edk2", "1G", 40, whole=True),
    Row("uboot", "6G"),
    Row("edk2", "2G", 40),
    Row("edk2", "6G"),
]


class Plan_defaults_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir(
            "generic", ("kernel.elf", "root-pager.elf", "root-task.elf"), "q9-plan-defaults-",
            loader=harness.GENERIC_LOADER_IMAGE)
        for mib in {r.module_mib for r in ROWS if r.module_mib}:
            with open(os.path.join(cls.dir, "data%d.bin" % mib), "wb") as f:
                f.write(os.urandom(mib * MIB))
        cls.images = []
        for i, row in enumerate(ROWS):
            size = harness.parse_size(row.ram)
            args = "ram=0x%x:0x%x uart=pl011@0x9000000 firmware=%s" % (
                RAM_BASE, size, DESCRIPTION[row.firmware])
            modules = images.standard_set(args)
            if row.module_mib:
                modules.append(images.plain("data%d.bin" % row.module_mib))
            # Unchecked: the tool plans U-Boot's 1 GiB board; these boot elsewhere too.
            cls.images.append(images.build(os.path.join(cls.dir, "boot%d.efi" % i), modules,
                                           cmdline="bootstrap", directory=cls.dir,
                                           loader=harness.GENERIC_LOADER_IMAGE, unchecked=True))
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            cls.results = list(pool.map(cls.boot, ROWS, cls.images))

    @staticmethod
    def boot(row, image):
        return harness.run(image, board="virt-" + row.firmware, ram=row.ram,
                           timeout=RUN_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def plan_args(self, row):
        args = ["--board", "generic", "--firmware", row.firmware]
        if row.ram != "1G":
            args += ["--ram", "%s@0x%x" % (row.ram, RAM_BASE)]
        return args

    def test_the_plan_loads_the_image_where_the_firmware_did(self):
        for row, image, r in zip(ROWS, self.images, self.results):
            with self.subTest(firmware=row.firmware, ram=row.ram, module_mib=row.module_mib):
                log = lines_of(generic_model.clean(r.log))
                modinfo = [reg for reg in generic_model.final_regions(log) if reg[3] == "modinfo"]
                self.assertEqual(len(modinfo), 1, r)
                base = modinfo[0][0] - images.Boot_data(image).header_rva
                status, out, err = plan_check.plan(image, *self.plan_args(row))
                self.assertEqual(status, 0, out + err)
                self.assertIn("loaded at 0x%x\n" % base, out)

    def test_at_the_recorded_size_the_plan_is_the_boot(self):
        for row, image, r in zip(ROWS, self.images, self.results):
            if not row.whole:
                continue
            with self.subTest(firmware=row.firmware, module_mib=row.module_mib):
                self.assertTrue(any(l.startswith("standin: verdict: ")
                                    for l in lines_of(generic_model.clean(r.log))), r)
                plan_check.assert_plan_matches_boot(self, image, generic_model.clean(r.log),
                                                    extra=self.plan_args(row),
                                                    random_devicetree=row.firmware == "uboot")


if __name__ == "__main__":
    unittest.main()
