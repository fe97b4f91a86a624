"""Every fatal path that a boot image or a loader command line can take, on
the emulated ZCU102: the message, then the reboot prompt; the key sent at
the prompt; "Rebooting." and the board reset that the test firmware observes.
Each path runs twice: with the firmware taking the two reset writes as the
reset, and with the firmware behaving as the board does, where the writes
change nothing and only the firmware's ResetSystem, which the loader calls
after them, resets.

Damaged images are built from good ones by changing one field: the module
information header and records (each bound the loader checks before it uses
the boot data) and the kernel's ELF image (each bound of the ELF loader's
"Invalid ELF image" check, a foreign machine, no ELF at all).
"""

import os
import shutil
import struct
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images

RUN_TIMEOUT = 120
RAM = "256M"
LOAD_ADDRESS = 0x4000000
PROMPT = "\x1b[1mKey press reboots...\x1b[m\r\n"
REBOOT = PROMPT + "Rebooting.\r\n"

# The test firmware's lines for the two reset writes under the board-like
# reset model, in their order, and for the reset the loader asks of it.
IGNORED_WRITES = ["fw: reset register write 0xdf0d to 0xf8000008 ignored",
                  "fw: reset register write 0x1 to 0xf8000200 ignored"]
RESET_SYSTEM = "fw: ResetSystem(cold"

# ELF64 header and program header fields.
E_MACHINE, E_PHOFF = 18, 32
P_OFFSET, P_FILESZ, P_MEMSZ = 8, 32, 40


@dataclass
class Case:
    name: str
    message: str
    cmdline: str = "bootstrap"
    modules: list = field(default_factory=images.standard_set)
    image_patch: object = None   # function(bytearray) changing the built image
    kernel_patch: object = None  # function(bytearray) changing kernel.elf


def patch_file(path, patch):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    patch(data)
    with open(path, "wb") as f:
        f.write(data)


def modinfo(data):
    return data.find(images.MODINFO_MAGIC)


def set_u64(data, at, value):
    struct.pack_into("<Q", data, at, value)


def record_field(offset, value, index=0):
    def patch(data):
        at = modinfo(data)
        first, = struct.unpack_from("<Q", data, at + images.MH_FIRST)
        struct.pack_into("<Q" if offset != images.MI_SIZE else "<I", data,
                         at + first + index * images.MODULE_RECORD + offset, value)
    return patch


def header_field(offset, fmt, value):
    def patch(data):
        struct.pack_into(fmt, data, modinfo(data) + offset, value)
    return patch


def elf_field(offset, fmt, value, in_phdr=False):
    def patch(data):
        base = struct.unpack_from("<Q", data, E_PHOFF)[0] if in_phdr else 0
        struct.pack_into(fmt, data, base + offset, value)
    return patch


def truncate(size):
    def patch(data):
        del data[size:]
    return patch


def not_inside(what, record=None):
    where = "module record %d: " % record if record is not None else ""
    return "Damaged boot image: %s%s not inside the loaded image" % (where, what)


FAR = 1 << 40

CASES = [
    # The command line.
    Case("modaddr all ones", "Bogus '-modaddr 0xffffffffffffffff' parameter",
         cmdline="bootstrap -modaddr -1"),
    Case("no RAM left for the block", "fatal: could not allocate MBI memory: 4096 bytes",
         cmdline="bootstrap -maxmem=0"),
    Case("no RAM behind modaddr", "fatal: could not find free RAM region for modules",
         cmdline="bootstrap -mem=256M@0 -modaddr 0xfffc000"),
    Case("kernel outside the given RAM", "Binary outside memory",
         cmdline="bootstrap -mem=4M@0x8000000"),
    # The payload.
    # The tool refuses an image without a kernel: the kernel's record becomes a plain one.
    Case("no kernel", "No kernel module available",
         image_patch=record_field(images.MI_FLAGS, images.PLAIN)),
    Case("kernel without info page", "could not find kernel info page, maybe your kernel is too old",
         modules=[images.kernel("root-task.elf"), images.pager()]),
    Case("images overlap", "region overlap",
         modules=[images.kernel(), images.pager("kernel.elf")]),
    # The boot data's bounds.
    Case("records", not_inside("module records"),
         image_patch=header_field(images.MH_COUNT, "<I", 0x100000)),
    Case("loader command line", not_inside("loader command line"),
         image_patch=header_field(images.MH_CMDLINE, "<Q", FAR)),
    Case("name", not_inside("name", 0), image_patch=record_field(images.MI_NAME, FAR)),
    Case("command line", not_inside("command line", 1),
         image_patch=record_field(images.MI_CMDLINE, FAR, 1)),
    Case("second MD5", not_inside("second MD5 text", 0),
         image_patch=record_field(images.MI_MD5_ALT, FAR)),
    Case("MD5", not_inside("MD5 text", 2), image_patch=record_field(images.MI_MD5, FAR, 2)),
    Case("attributes", not_inside("attribute list", 0),
         image_patch=record_field(images.MI_ATTRS, FAR)),
    Case("data", not_inside("data", 0), image_patch=record_field(images.MI_SIZE, 0x7FFFFFFF)),
    # The kernel's ELF image.
    Case("ELF header cut", "Invalid ELF image kernel.elf: the ELF header needs 64 bytes, "
         "the module has 40", kernel_patch=truncate(40)),
    Case("program headers outside", "Invalid ELF image kernel.elf: program header table at "
         "0x10000000", kernel_patch=elf_field(E_PHOFF, "<Q", 0x10000000)),
    Case("segment bytes outside", "Invalid ELF image kernel.elf: segment 0 file bytes at "
         "0x10000000", kernel_patch=elf_field(P_OFFSET, "<Q", 0x10000000, in_phdr=True)),
    Case("file size above memory size", "Invalid ELF image kernel.elf: segment 0 has p_filesz",
         kernel_patch=elf_field(P_MEMSZ, "<Q", 1, in_phdr=True)),
    Case("foreign machine", "Could not gather load section infos (wrong ELF architecture)",
         kernel_patch=elf_field(E_MACHINE, "<H", 62)),
    Case("no ELF", "Could not gather load section infos (no ELF executable)",
         kernel_patch=lambda data: data.__setitem__(slice(0, 4), b"\0ELF")),
]


class Failure_path_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-fail-")
        for c in CASES:
            directory = None
            if c.kernel_patch:
                directory = os.path.join(cls.dir, c.name.replace(" ", "-"))
                shutil.copytree(images.payload_dir(), directory)
                patch_file(os.path.join(directory, "kernel.elf"), c.kernel_patch)
            c.image = images.build(os.path.join(cls.dir, c.name.replace(" ", "-") + ".efi"),
                                   c.modules, cmdline=c.cmdline, directory=directory)
            if c.image_patch:
                patch_file(c.image, c.image_patch)
        with ThreadPoolExecutor(max_workers=3) as pool:
            futures = {(c.name, reset): pool.submit(harness.run, c.image, ram=RAM,
                                                    timeout=RUN_TIMEOUT,
                                                    load_address=LOAD_ADDRESS, reset=reset,
                                                    keys=[harness.Key(PROMPT, b"r")])
                       for c in CASES for reset in ("writes", "board")}
            cls.results = {key: f.result() for key, f in futures.items()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_each_fatal_message_ends_in_the_prompt_and_the_reset(self):
        for c in CASES:
            for reset in ("writes", "board"):
                with self.subTest(c.name, reset=reset):
                    self.check_fatal_path(c, self.results[(c.name, reset)], reset)

    def check_fatal_path(self, c, r, reset):
        at = r.log.find(c.message)
        self.assertGreaterEqual(at, 0, r)
        prompt = r.log.find(PROMPT, at)
        self.assertGreater(prompt, at, r)
        self.assertEqual(r.keys_sent, 1, r)
        self.assertIn(REBOOT, r.log[prompt:], r)
        self.assertEqual(r.outcome, "reset", r)
        self.assertNotIn("standin:", r.log, r)
        if reset == "board":
            # The writes first, in their order, then the firmware's reset.
            self.assertEqual(r.detail, "ResetSystem cold", r)
            after = r.log[prompt:]
            steps = [after.find(line) for line in IGNORED_WRITES + [RESET_SYSTEM]]
            self.assertTrue(0 <= steps[0] < steps[1] < steps[2], r)


if __name__ == "__main__":
    unittest.main()
