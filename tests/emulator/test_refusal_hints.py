"""Refusals that name what exists: `q9image build` that refuses an image
names the regions as the boot would print them and tells how to see the plan
of the image it did not write; `q9boot-qemu --kernel` tells of the packed
image of the user's kernel, never of its temporary file. Each row's hints are
run as typed, in the folder the refused command ran in, with q9image on the
PATH, and must work: the unchecked build writes the image, and its plan
stops with the refusal's message.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from typing import List

import harness

TOOL = os.environ.get("Q9IMAGE") or os.path.join(harness.BUILD_DIR, "tools", "image-tool", "q9image")
RUNNER = os.path.join(harness.SOURCE_DIR, "tools", "q9boot-qemu")
HINT = "to see the planned boot up to the stop:"
REGIONS = ["  New region for list regions:", "  overlaps with:", "  Regions of list 'regions'"]


@dataclass
class Row:
    what: str
    command: List[str]        # "q9image" and "q9boot-qemu" stand for the programs
    stop: str                 # the loader's message, in the refusal and in the plan
    board: str = "zcu102"     # the board the plan hint names
    output: str = ""          # the refused image: not written
    named: List[str] = field(default_factory=list)   # further texts of the refusal
    never: List[str] = field(default_factory=list)   # texts it must not hold


ZCU = os.path.join(harness.ARM64_DIR, "payloads", "zcu102")
GENERIC = os.path.join(harness.ARM64_DIR, "payloads", "generic")

ROWS = [
    Row("the planned boot stops: a root pager linked over the kernel",
        ["q9image", "build", "-o", "out.efi", "--loader", harness.LOADER_IMAGE, "--kernel", "z/kernel.elf",
         "--pager", "z/kernel.elf", "--roottask", "z/root-task.elf"],
        "region overlap", output="out.efi", named=REGIONS + ["Pager0 z/kernel.elf", "Kern   z/kernel.elf"]),
    Row("a check before the plan: a kernel that is no ELF file",
        ["q9image", "build", "-o", "out.efi", "--loader", harness.LOADER_IMAGE, "--kernel", "data.bin",
         "--pager", "z/root-pager.elf", "--roottask", "z/root-task.elf"],
        "Could not gather load section infos", output="out.efi", named=["module 0 'data.bin'"]),
    Row("the generic loader without --board: planned on the board of its tag",
        ["q9image", "build", "-o", "g.efi", "--loader", harness.GENERIC_LOADER_IMAGE, "--kernel", "g/kernel.elf",
         "--pager", "g/kernel.elf", "--roottask", "g/root-task.elf"],
        "region overlap", board="generic", output="g.efi",
        named=REGIONS + ["on the generic board"]),
    Row("an output in a folder, with blanks in its name",
        ["q9image", "build", "-o", "my images/a b.efi", "--loader", harness.LOADER_IMAGE,
         "--cmdline", "bootstrap -modaddr 0x01100000", "--kernel", "z/kernel.elf", "--pager", "z/kernel.elf",
         "--roottask", "z/root-task.elf"],
        "region overlap", output="my images/a b.efi", named=["'my images/a b-unchecked.efi'"]),
    Row("q9boot-qemu --kernel whose packed image the planned boot stops",
        ["q9boot-qemu", "--kernel", "z/kernel.elf", "--pager", "z/kernel.elf"],
        "region overlap", named=REGIONS + ["the packed image of z/kernel.elf"],
        never=["q9pack-", "/packed.efi"]),
]


class Refusal_hints_test(unittest.TestCase):
    def setUp(self):
        for path in (TOOL, harness.LOADER_IMAGE, harness.GENERIC_LOADER_IMAGE, ZCU, GENERIC):
            if not os.path.exists(path):
                self.fail("not built: " + path)
        self.dir = tempfile.mkdtemp(prefix="q9-refusal-hints-")
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copytree(ZCU, os.path.join(self.dir, "z"))
        shutil.copytree(GENERIC, os.path.join(self.dir, "g"))
        os.mkdir(os.path.join(self.dir, "my images"))
        with open(os.path.join(self.dir, "data.bin"), "wb") as f:
            f.write(b"no ELF file")
        # As a user has it: q9image on the PATH.
        self.env = {k: v for k, v in os.environ.items() if k != "Q9IMAGE_UNCHECKED"}
        self.env["PATH"] = os.path.dirname(os.path.abspath(TOOL)) + os.pathsep + self.env.get("PATH", "")

    def run_here(self, command, shell=False):
        return subprocess.run(command, shell=shell, cwd=self.dir, env=self.env, capture_output=True,
                              text=True, errors="replace", timeout=120)

    def test_each_refusal_names_what_exists_and_its_hints_work_as_typed(self):
        for row in ROWS:
            with self.subTest(row.what):
                program = {"q9image": [TOOL], "q9boot-qemu": [sys.executable, RUNNER]}[row.command[0]]
                r = self.run_here(program + row.command[1:])
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(row.stop, r.stderr)
                for text in row.named:
                    self.assertIn(text, r.stderr)
                for text in row.never:
                    self.assertNotIn(text, r.stderr)
                if row.output:
                    self.assertFalse(os.path.exists(os.path.join(self.dir, row.output)))
                    self.assertIn("%s is not written; %s" % (row.output, HINT), r.stderr)
                lines = r.stderr.splitlines()
                at = next(i for i, line in enumerate(lines) if line.endswith(HINT))
                hints = [line.strip() for line in lines[at + 1:at + 3]]
                self.assertTrue(hints[0].startswith("q9image build --unchecked -o "), hints)
                self.assertTrue(hints[1].startswith("q9image plan "), hints)
                self.assertIn(" --board %s " % row.board, hints[1] + " ")
                built = self.run_here(hints[0], shell=True)
                self.assertEqual(built.returncode, 0, built.stderr)
                self.assertIn("built anyway (unchecked)", built.stderr)
                plan = self.run_here(hints[1], shell=True)
                self.assertEqual(plan.returncode, 1, plan.stderr)
                self.assertIn("q9image plan: the boot would stop: " + row.stop, plan.stderr)


if __name__ == "__main__":
    unittest.main()
