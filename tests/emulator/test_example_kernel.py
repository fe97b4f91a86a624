"""The example kernel for kernel writers (examples/hello-kernel), booted on
the emulated ZCU102 the way docs/writing-a-kernel.md describes: built from
its C sources with the public layout headers, put in an image with the
stand-in root pager and root task and a plain module, it must print what the
loader handed over, walk the module information block and exit with 0.

What it prints is checked against the image: each module's type, command
line and size (the block's end addresses are exclusive), and the entry
addresses in the KIP against the loader's own log.
"""
import os
import re
import shutil
import tempfile
import unittest

import harness
import images

EXAMPLE = os.path.join(harness.ARM64_DIR, "examples", "hello-kernel",
                       "hello-kernel.elf")
MODULE_LINE = re.compile(
    r"hello: module (\d+): type (\d+) start (0x[0-9a-f]+) end (0x[0-9a-f]+)"
    r" size (\d+) cmdline \"([^\"]*)\"")


class ExampleKernel(unittest.TestCase):
    def boot(self, tmp, el2, loader_cmdline=images.DEFAULT_CMDLINE):
        config = os.path.join(tmp, "init.cfg")
        with open(config, "w") as f:
            f.write("start root-task\n" * 100)  # not a multiple of 8 or a page
        shutil.copy(EXAMPLE, tmp)
        for name in ("root-pager.elf", "root-task.elf"):
            shutil.copy(os.path.join(images.payload_dir(), name), tmp)
        modules = [
            images.kernel("hello-kernel.elf", args="-kmemsize=0x100000"),
            images.pager("root-pager.elf"),
            images.roottask("root-task.elf", args="init.cfg"),
            images.plain("init.cfg"),
        ]
        image = images.build(os.path.join(tmp, "hello.efi"), modules,
                             cmdline=loader_cmdline, directory=tmp)
        result = harness.run(image, board="zcu102", timeout=60, el2=el2,
                             keys=[harness.Key(harness.PROMPT, b"\r")])
        return modules, result

    def test_boots_and_reports_what_the_loader_handed_over(self):
        for el2 in (False, True):
            with self.subTest(el2=el2), tempfile.TemporaryDirectory() as tmp:
                modules, result = self.boot(tmp, el2)
                self.assertEqual((result.outcome, result.exit_code), ("exit", 0),
                                 result)
                log = result.log
                self.assertIn("hello: Q9 example kernel at EL%d" % (2 if el2 else 1),
                              log)
                self.assertIn('hello: platform "zynqmp"', log)
                self.assertIn("hello: done", log)

                found = MODULE_LINE.findall(log)
                self.assertEqual(len(found), len(modules), log)
                self.assertIn("4 modules", log)
                for (index, mtype, start, end, size, cmdline), m in zip(found, modules):
                    with self.subTest(module=m.file):
                        self.assertEqual(int(mtype), m.type)
                        self.assertEqual(cmdline, m.cmdline)
                        length = os.path.getsize(os.path.join(tmp, m.file))
                        self.assertEqual(int(size), length)
                        self.assertEqual(int(end, 16) - int(start, 16), length)

                # The entries the KIP holds are the ones the loader announced.
                pager = re.search(r"Pager0 config\s+node: 0\s+ip:([0-9a-f]+)", log)
                task = re.search(r"Roottask config\s+node: 0\s+ip:([0-9a-f]+)", log)
                self.assertTrue(pager and task, log)
                self.assertIn("hello: root pager entry 0x%016x, root task entry 0x%016x"
                              % (int(pager.group(1), 16), int(task.group(1), 16)), log)
                # -kmemsize sets its flag; the board adds the UART's.
                flags = re.search(r"kernel options flags (0x[0-9a-f]+), UART base (0x[0-9a-f]+)",
                                  log)
                self.assertTrue(flags, log)
                self.assertEqual(int(flags.group(1), 16) & 0x20000, 0x20000)
                self.assertEqual(int(flags.group(2), 16), 0xFF000000)

    def test_keeps_off_the_serial_port_with_noserial(self):
        with tempfile.TemporaryDirectory() as tmp:
            _, result = self.boot(tmp, False, "bootstrap -noserial -modaddr 0x%08x" % images.DEFAULT_MOD_ADDR)
            self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
            self.assertNotIn("hello:", result.log)


if __name__ == "__main__":
    unittest.main()
