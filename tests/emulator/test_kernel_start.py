"""The kernel start on the emulated ZCU102: the exception level a kernel asks
for, the processor identification in its KIP and the kernel options word
that the platform fills, seen by the stand-in kernel on real (emulated)
system registers.

Each kernel, with and without the "arm:hyp" feature, is booted with the
loader at EL1 and at EL2. A kernel with "arm:hyp" and the loader at EL1 ends
in the EL2 panic before its root pager is loaded; every other combination
starts the kernel, which reports the level it runs at, checks MIDR, MPIDR,
ID_AA64PFR0 and ID_AA64MMFR0 in its KIP against the processor, and ends the
run through semihosting with its verdict.
"""

import os
import shutil
import tempfile
import unittest

import harness
import images

RUN_TIMEOUT = 120
PROMPT = harness.PROMPT
EL2_PANIC = harness.fatal_tail("Kernel requires EL2 (virtualization) but running in EL1.")
# The stand-in kernel's semihosting exit status when all its checks pass.
STANDIN_PASS = 0


class Kernel_start_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kernels = {"plain": "kernel.elf", "hyp": "kernel-hyp.elf"}
        needed = [images.TOOL, harness.LOADER_IMAGE, harness.FIRMWARE] + [
            os.path.join(images.payload_dir(), f) for f in
            list(kernels.values()) + ["root-pager.elf", "root-task.elf"]]
        missing = [p for p in needed if not os.path.exists(p)]
        if missing:
            raise AssertionError("not built: " + ", ".join(missing))
        cls.dir = tempfile.mkdtemp(prefix="q9-kernel-start-")
        # The hyp kernel's image is checked as for a board that starts the
        # loader at EL2: at the default EL1 build refuses it.
        cls.images = {
            kind: images.build(os.path.join(cls.dir, kind + ".efi"),
                               [images.kernel(kernel), images.pager(), images.roottask()],
                               el=2 if kind == "hyp" else None)
            for kind, kernel in kernels.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_kernel_with_arm_hyp_needs_the_loader_at_el2(self):
        r = harness.run(self.images["hyp"], timeout=RUN_TIMEOUT, el2=False,
                        keys=[harness.Key(PROMPT, b"k")])
        self.assertEqual(r.outcome, "reset", r)
        self.assertIn("found node 0 kernel info page", r.log, r)
        self.assertIn(EL2_PANIC, r.log, r)
        # The check comes before the node's root pager and root task load.
        self.assertNotRegex(r.log, r"Loading \S*root-pager", r)
        self.assertNotIn("standin:", r.log, r)

    def test_the_kernel_starts_at_the_loaders_level_with_its_processor_ids(self):
        cases = [("plain", False, 1), ("plain", True, 2), ("hyp", True, 2)]
        for kind, el2, level in cases:
            with self.subTest(kernel=kind, el2=el2):
                r = harness.run(self.images[kind], timeout=RUN_TIMEOUT, el2=el2)
                self.assertEqual(r.outcome, "exit", r)
                self.assertNotIn("Kernel requires EL2", r.log, r)
                self.assertIn("standin: running at EL%d\r\n" % level, r.log, r)
                self.assertIn("standin:   MIDR ", r.log, r)
                for check in ("MIDR_EL1 recorded", "MPIDR_EL1 recorded",
                              "ID_AA64PFR0_EL1 recorded", "ID_AA64MMFR0_EL1 recorded"):
                    self.assertNotIn("FAIL: " + check, r.log, r)
                self.assertIn("standin:   platform word 0000000000000000", r.log, r)
                self.assertIn("standin: verdict: PASS", r.log, r)
                self.assertEqual(r.exit_code, STANDIN_PASS, r)


if __name__ == "__main__":
    unittest.main()
