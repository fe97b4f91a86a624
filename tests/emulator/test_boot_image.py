"""Boot images on the emulated boards: the loader as built carries no boot
data and stops in its start-up check; an image made by q9image with a
kernel, a root pager, a root task and two plain modules passes the check
wherever the firmware loads it, and real UEFI firmwares on QEMU's virt board
load and start it whole.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "tools", "image-tool", "q9image")
PAYLOADS = os.path.join(harness.ARM64_DIR, "payloads", "zcu102")

GREETING = "EFI Q9::Bootstrap"
PANIC = "bootstrap ELF file post-processing did not run"
PROMPT = harness.PROMPT
FATAL_TAIL = PANIC + "\r\n\r\n" + harness.BOLD_PROMPT + "\r\n"
RUN_TIMEOUT = 120
VIRT_TIMEOUT = 240
LOAD_ADDRESSES = (1 << 30, 16 << 20)


class Boot_image_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needed = [TOOL, harness.LOADER_IMAGE, harness.FIRMWARE] + [
            os.path.join(PAYLOADS, f) for f in ("kernel.elf", "root-pager.elf",
                                                "root-task.elf")]
        missing = [p for p in needed if not os.path.exists(p)]
        if missing:
            raise AssertionError("not built: " + ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="q9-boot-image-")
        plain = os.path.join(cls.dir, "hello.txt")
        with open(plain, "wb") as f:
            f.write(b"hello from a plain module\n")
        cls.image = os.path.join(cls.dir, "boot.efi")
        subprocess.run(
            [TOOL, "build", "-o", cls.image, "--loader", harness.LOADER_IMAGE,
             "--kernel", os.path.join(PAYLOADS, "kernel.elf"),
             "--pager", os.path.join(PAYLOADS, "root-pager.elf"),
             "--roottask", os.path.join(PAYLOADS, "root-task.elf"),
             "--args", "rom/hello.txt",
             "--module", plain, "--attr", "nodes=0",
             "--module", os.path.join(PAYLOADS, "root-task-reloc.elf")],
            check=True, timeout=60, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
        listing = subprocess.run([TOOL, "list", cls.image], check=True,
                                 capture_output=True, text=True, timeout=60)
        assert "modules: 5" in listing.stdout, listing.stdout
        cls.size = os.path.getsize(cls.image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_unfilled_loader_stops_in_the_check(self):
        for address in LOAD_ADDRESSES:
            with self.subTest(load_address=hex(address)):
                r = harness.run(harness.LOADER_IMAGE, timeout=RUN_TIMEOUT,
                                load_address=address,
                                keys=[harness.Key(PROMPT, b"k")])
                self.assertEqual(r.outcome, "reset", r)
                self.assertIn(FATAL_TAIL, r.log, r)

    def test_built_image_passes_the_check_at_each_load_address(self):
        for address in LOAD_ADDRESSES:
            with self.subTest(load_address=hex(address)):
                r = harness.run(self.image, timeout=RUN_TIMEOUT,
                                load_address=address,
                                keys=[harness.Key(PROMPT, b"k")])
                # The firmware placed the whole file, boot data included.
                self.assertIn("image at 0x%x (0x%x bytes)" % (address, self.size),
                              r.log, r)
                self.assertIn(GREETING, r.log, r)
                self.assertNotIn(PANIC, r.log, r)
                self.assertNotIn("Assertion", r.log, r)
                # The stand-in kernel ran and its checks passed.
                self.assertIn("standin: verdict: PASS", r.log, r)
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)

    def test_uefi_firmwares_on_virt_load_and_start_the_whole_image(self):
        # The board's UART is not there on virt: what shows is that the
        # firmware accepted the extended PE headers and started the image.
        for board in ("virt-uboot", "virt-edk2"):
            with self.subTest(board=board):
                r = harness.run(self.image, board=board, timeout=VIRT_TIMEOUT,
                                until=GREETING)
                self.assertEqual(r.outcome, "until", r)
                before = r.log[:r.log.find(GREETING)]
                self.assertNotRegex(before, r"EFI LOAD FAILED|failed to start|"
                                    r"not a valid|Unsupported|Failed to load")
                if board == "virt-uboot":
                    # U-Boot reads the file, then copies what the sections cover.
                    self.assertRegex(before, r"\b%d bytes read" % self.size)


if __name__ == "__main__":
    unittest.main()
