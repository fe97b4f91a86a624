"""`./q9 run` (tools/run-demo.py) on its own: it builds the demo image with
the image tool and boots it through q9run, the runner of q9boot-qemu, with
nothing of tests/ on its path; it ends 0 on the stand-in kernel's PASS, and
a build tree without the tool is refused before anything boots."""

import os
import subprocess
import sys
import tempfile
import unittest

import harness

DEMO = os.path.join(harness.SOURCE_DIR, "tools", "run-demo.py")
TIMEOUT = 240


def run_demo(*args, env=None):
    # Only the demo's own folder is on its path: nothing of tests/ leaks in.
    env = {k: v for k, v in (env or os.environ).items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, DEMO] + list(args), capture_output=True,
                          text=True, timeout=TIMEOUT, env=env, cwd=harness.SOURCE_DIR)


class Run_demo_test(unittest.TestCase):
    def test_demo_boots_to_the_verdict(self):
        r = run_demo("--build", harness.BUILD_DIR, "--timeout", "120")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        built = [l for l in lines if l.startswith("run-demo: built ")]
        self.assertEqual(len(built), 1, r.stdout)
        self.assertIn("kernel.elf (kernel.elf), root-pager.elf (root-pager.elf), "
                      "root-task.elf (root-task.elf)", built[0])
        for text in ("EFI Q9::Bootstrap", "  Starting kernel ", "run-demo: standin: verdict: PASS"):
            self.assertTrue(any(l.startswith(text) for l in lines), (text, r.stdout))
        self.assertNotIn("\x1b", r.stdout)

    def test_tree_without_the_tool_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="q9-demo-") as d:
            env = {k: v for k, v in os.environ.items()
                   if k not in ("Q9_BUILD_DIR", "Q9_ARM64_DIR")}
            r = run_demo("--build", d, env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("run-demo: missing %s" % os.path.join(d, "tools", "image-tool", "q9image"),
                      r.stderr)
        self.assertIn("build first (./q9 build)", r.stderr)
        self.assertNotIn("booting it", r.stdout)


if __name__ == "__main__":
    unittest.main()
