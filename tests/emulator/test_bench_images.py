"""The bench's boot images (bench/run.py, bench/generic.py): the same bytes
wherever the payload files lie, so that no figure depends on where the tree
is checked out, and a case the runner refuses to boot becomes a row of the
table that says why instead of ending the bench."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import images
from q9run import boards

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "bench"))
import generic  # noqa: E402
import run as bench_run  # noqa: E402

PAYLOADS = ("kernel.elf", "root-pager.elf", "root-task.elf")
FLOOR = (0x12345000, 63335, 38937, 0, 0)


class Bench_images_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-bench-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def payload(self, folder, board="zcu102", plain=()):
        """The stand-in payloads copied into folder, with plain modules."""
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(harness.ARM64_DIR, "payloads", board)
        elves = []
        for option, name in zip(("--kernel", "--pager", "--roottask"), PAYLOADS):
            shutil.copyfile(os.path.join(source, name), os.path.join(folder, name))
            elves.append((option, os.path.join(folder, name)))
        files = []
        for name, size in plain:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"q9" * 512)
                f.truncate(size)
            files.append(path)
        return bench_run.Payload("demo", elves, files)

    def test_images_do_not_depend_on_where_the_files_lie(self):
        short = os.path.join(self.dir, "s")
        deep = os.path.join(self.dir, "a-checkout-at-a-much-longer-path", "with", "more", "folders",
                            "build", "arm64", "payloads", "zcu102")
        made = []
        for folder in (short, deep):
            work = os.path.join(folder, "work")
            os.makedirs(work)
            bench = bench_run.Bench(harness.BUILD_DIR, work, 60)
            payload = self.payload(folder, plain=[("plain00.bin", 5000)])
            path = bench.image(harness.LOADER_IMAGE, payload, ["-noserial"], FLOOR, "measured")
            with open(path, "rb") as f:
                made.append(f.read())
            listing = subprocess.run([images.TOOL, "list", path], capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual(listing.returncode, 0, listing.stderr)
            for name in PAYLOADS + ("plain00.bin",):
                self.assertIn(name, listing.stdout)
            contents = listing.stdout.split("\n", 1)[1]  # below the line naming the image file
            self.assertNotIn(self.dir, contents)
        self.assertEqual(len(made[0]), len(made[1]))
        self.assertTrue(made[0] == made[1], "the images differ with the folder of their files")

    def test_a_case_uboot_cannot_boot_is_a_row_that_says_why(self):
        """One byte over what U-Boot reads intact: refused before QEMU
        starts, reported, and the bench goes on."""
        folder = os.path.join(self.dir, "generic")
        work = os.path.join(folder, "work")
        os.makedirs(work)
        loader = harness.GENERIC_LOADER_IMAGE
        bench = generic.Generic_bench(harness.BUILD_DIR, work, 60, loader)
        payload = self.payload(folder, "generic", [("big.bin", boards.UBOOT_IMAGE_ROOM)])
        case = bench_run.Case("large payload", payload, [], "release")
        row = bench_run.measure(bench, {"release": loader}, case)
        self.assertIn("not_run", row)
        self.assertIn("over the end of an image of more than %d bytes" % boards.UBOOT_IMAGE_ROOM,
                      row["not_run"])
        self.assertEqual(os.listdir(work), [])  # the refused image is not left behind
        table = generic.report([row])
        self.assertIn("| large payload | not run: U-Boot on virt reads the image to 0x40400000", table)


if __name__ == "__main__":
    unittest.main()
