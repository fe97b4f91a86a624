"""The example kernel for kernel writers (examples/hello-kernel), booted on
the emulated ZCU102 the way docs/writing-a-kernel.md describes: built from
its C sources with the public layout headers, put in an image with the
stand-in root pager and root task and a plain module, it must print what the
loader handed over, walk the module information block and exit with 0.

What it prints is checked against the image: each module's type, command
line and size (the block's end addresses are exclusive), and the entry
addresses in the KIP against the loader's own log.

Built for virt (BOARD=virt) and booted with the generic loader under U-Boot
and edk2, it prints through the UART whose kind the kernel options record
states (the PL011), finds the firmware hand-over record and tells that the
firmware was left (the system table's BootServices pointer is null) and how
many descriptors the final memory map holds.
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
EXAMPLE_VIRT = os.path.join(harness.ARM64_DIR, "examples", "hello-kernel", "virt",
                            "hello-kernel.elf")
PL011 = 0x09000000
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
                # The ZynqMP record states no UART kind: the board's UART0.
                self.assertIn("hello: UART cadence at 0x00000000ff000000 (the board's)", log)
                self.assertIn("hello: no firmware hand-over record", log)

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

    def boot_virt(self, tmp, firmware, loader_cmdline):
        shutil.copy(EXAMPLE_VIRT, tmp)
        for name in ("root-pager.elf", "root-task.elf"):
            shutil.copy(os.path.join(images.payload_dir("generic"), name), tmp)
        modules = [images.kernel("hello-kernel.elf"), images.pager("root-pager.elf"),
                   images.roottask("root-task.elf")]
        image = images.build(os.path.join(tmp, "hello.efi"), modules, cmdline=loader_cmdline,
                             directory=tmp, loader=harness.GENERIC_LOADER_IMAGE, unchecked=True)
        return harness.run(image, board="virt-" + firmware, timeout=180)

    def test_virt_reads_the_uart_kind_and_the_firmware_record(self):
        # (firmware, loader command line, whether the firmware is left)
        for firmware, cmdline, left in (("uboot", "bootstrap", True), ("edk2", "bootstrap", True),
                                        ("uboot", "bootstrap -keepbootservices", False)):
            with self.subTest(firmware=firmware, cmdline=cmdline), tempfile.TemporaryDirectory() as tmp:
                r = self.boot_virt(tmp, firmware, cmdline)
                self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
                self.assertIn('hello: platform "generic"', r.log)
                self.assertIn("hello: UART pl011 at 0x%016x (stated by the loader)" % PL011, r.log)
                m = re.search(r"hello: system table (0x[0-9a-f]+), firmware left: (yes|no), "
                              r"boot services (0x[0-9a-f]+)", r.log)
                self.assertTrue(m, r)
                self.assertNotEqual(int(m.group(1), 16), 0, r)
                self.assertEqual(m.group(2), "yes" if left else "no", r)
                self.assertEqual(int(m.group(3), 16) == 0, left, r)
                m = re.search(r"hello: memory map: (\d+) descriptors of (\d+) bytes", r.log)
                self.assertTrue(m and int(m.group(1)) > 0 and int(m.group(2)) >= 40, r)
                self.assertIn("hello: done", r.log)

    def test_keeps_off_the_serial_port_with_noserial(self):
        with tempfile.TemporaryDirectory() as tmp:
            _, result = self.boot(tmp, False, "bootstrap -noserial -modaddr 0x%08x" % images.DEFAULT_MOD_ADDR)
            self.assertEqual((result.outcome, result.exit_code), ("exit", 0), result)
            self.assertNotIn("hello:", result.log)


if __name__ == "__main__":
    unittest.main()
