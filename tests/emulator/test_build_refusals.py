"""What `q9image build` refuses because the planned boot stops, held against
the boot itself: for each row, build refuses the image with the loader's own
message, and the same image built with --unchecked, booted on the emulated
ZCU102, stops with that message. The rows the loader only warns about build
(with a warning) and boot to the kernel.

The man page's list of refusals (man/q9image.1.md, docs/image-tool.md) names
these rows."""

import os
import shutil
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable, List, Optional

import harness
import images
import test_failure_paths as failure_paths

RUN_TIMEOUT = 120
PROMPT = "\x1b[1mKey press reboots...\x1b[m"
STANDARD = "bootstrap -modaddr 0x01100000"
_kip = images.header("kip_layout.h")


@dataclass
class Row:
    name: str
    message: str                  # the loader's text, in the refusal and in the boot's log
    modules: list = field(default_factory=images.standard_set)
    cmdline: str = STANDARD
    kernel_patch: Optional[Callable] = None
    refused: bool = True          # False: the loader warns, build warns and builds
    warning: str = ""             # build's warning for such a row


k, pg, rt = images.kernel, images.pager, images.roottask

ROWS: List[Row] = [
    Row("root pager linked over the kernel", "region overlap", [k(), pg("kernel.elf"), rt()]),
    Row("kernel entry outside its code",
        "Kernel entry dead0000 lies outside the kernel's executable segments",
        kernel_patch=failure_paths.elf_field(failure_paths.E_ENTRY, "<Q", 0xdead0000)),
    # Linked at address 0, which is RAM on the board: planned like any
    # other address, to the boot's real stop.
    Row("kernel's first segment at address 0",
        "Kernel entry 200000 lies outside the kernel's executable segments",
        kernel_patch=lambda data: [failure_paths.elf_field(at, "<Q", 0, in_phdr=True)(data)
                                   for at in (failure_paths.P_VADDR, failure_paths.P_PADDR)]),
    Row("too few KIP descriptor slots",
        "Kernel info page offers 2 memory descriptors, but",
        kernel_patch=failure_paths.kip_field(_kip["off_mem_desc_count"], "<I", 2)),
    Row("bogus -modaddr", "Bogus '-modaddr 0xffffffffffffffff' parameter",
        cmdline="bootstrap -modaddr -1"),
    Row("-mem= that wraps",
        "Bogus '-mem=0x800000000@0xfffffffc00000000' parameter: the range runs past the end",
        cmdline="bootstrap -mem=32G@0xfffffffc00000000"),
    Row("nodes leave node 0 without a kernel", "No kernel module available",
        [k(nodes="1"), pg(), rt()]),
    Row("invalid nodes value on the kernel", "No kernel module available",
        [k(nodes="2x"), pg(), rt()]),
    # Planned at the level the runner starts the board at: EL1.
    Row("hyp kernel at the board's exception level",
        "Kernel requires EL2 (virtualization) but running in EL1.",
        [k("kernel-hyp.elf"), pg(), rt()]),
    # Warned about by the loader, not refused: the boot goes on.
    Row("invalid nodes value on the root pager", "Invalid 'nodes' range: 2x",
        [k(), pg(nodes="2x"), rt()], refused=False,
        warning="invalid \"nodes\" value '2x' (item '2x')"),
    Row("malformed -mem= value", "Scanning up to", cmdline=STANDARD + " -mem=1Gx@0",
        refused=False, warning="loader option '-mem=1Gx@0' is ignored by the loader"),
]


def build(out, row, directory, unchecked):
    cmd = [images.TOOL, "build", "-o", out, "--loader", harness.LOADER_IMAGE,
           "--cmdline", row.cmdline]
    if unchecked:
        cmd.append("--unchecked")
    for m in row.modules:
        cmd += [images.FLAG[m.type], m.file]
        for key, value in m.attrs.items():
            cmd += ["--attr", "%s=%s" % (key, value)]
    env = {k: v for k, v in os.environ.items() if k != "Q9IMAGE_UNCHECKED"}
    env["SOURCE_DATE_EPOCH"] = "0"
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=directory,
                          env=env)


class Build_refusal_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = images.payload_workdir("zcu102", ("kernel.elf", "kernel-hyp.elf",
                                                    "root-pager.elf", "root-task.elf"),
                                         "q9-refusals-")
        cls.checked, cls.unchecked, cls.images = {}, {}, {}
        for i, row in enumerate(ROWS):
            directory = cls.dir
            if row.kernel_patch:
                directory = os.path.join(cls.dir, "row%d" % i)
                os.makedirs(directory)
                for f in os.listdir(cls.dir):
                    source = os.path.join(cls.dir, f)
                    if os.path.isfile(source):
                        shutil.copy(source, directory)
                failure_paths.patch_file(os.path.join(directory, "kernel.elf"), row.kernel_patch)
            checked = os.path.join(cls.dir, "checked%d.efi" % i)
            cls.checked[row.name] = (build(checked, row, directory, False), checked)
            image = os.path.join(cls.dir, "row%d.efi" % i)
            cls.unchecked[row.name] = build(image, row, directory, True)
            cls.images[row.name] = image
        with ThreadPoolExecutor(max_workers=3) as pool:
            futures = {row.name: pool.submit(harness.run, cls.images[row.name],
                                             timeout=RUN_TIMEOUT,
                                             keys=[harness.Key(PROMPT, b"r")])
                       for row in ROWS if cls.unchecked[row.name].returncode == 0}
            cls.boots = {name: f.result() for name, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_build_refuses_each_row_with_the_message_the_boot_stops_with(self):
        for row in ROWS:
            if not row.refused:
                continue
            with self.subTest(row.name):
                r, path = self.checked[row.name]
                self.assertEqual(r.returncode, 1, r.stderr)
                # Refused by the planned boot, or before it by the check of
                # the loader options, with the loader's text either way.
                self.assertTrue("the loader would stop the boot on the zcu102 board" in r.stderr
                                or "the boot would stop with" in r.stderr, r.stderr)
                self.assertIn(row.message, r.stderr)
                boot = self.boots[row.name]
                if "the loader would stop the boot" in r.stderr:
                    self.assertIn(os.path.basename(path), r.stderr, "the refusal names the file")
                    # The whole message, as the runner reads it from the boot.
                    self.assertIn('the loader would stop the boot on the zcu102 board: "%s"'
                                  % boot.fatal, r.stderr)
                self.assertFalse(os.path.exists(path), "nothing written")
                unchecked = self.unchecked[row.name]
                self.assertEqual(unchecked.returncode, 0, unchecked.stderr)
                self.assertIn(row.message, unchecked.stderr)
                self.assertIn("built anyway (unchecked)", unchecked.stderr)
                self.assertEqual(boot.outcome, "reset", boot)
                log = boot.log.replace("\r", "")
                stop = log.find(PROMPT)
                self.assertGreater(stop, 0, boot)
                self.assertIn(row.message, log[:stop], boot)
                self.assertNotIn("standin:", log, boot)

    def test_build_warns_where_the_loader_only_warns_and_the_boot_goes_on(self):
        for row in ROWS:
            if row.refused:
                continue
            with self.subTest(row.name):
                r, path = self.checked[row.name]
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(row.warning, r.stderr)
                self.assertTrue(os.path.exists(path))
                boot = self.boots[row.name]
                self.assertIn(row.message, boot.log, boot)
                # The loader starts the kernel (the stand-in may still find
                # fault with a setup the loader only warned about).
                self.assertIn("  Starting kernel kernel.elf at ", boot.log, boot)
                self.assertIn("standin: Q9 stand-in kernel entered", boot.log, boot)


if __name__ == "__main__":
    unittest.main()
