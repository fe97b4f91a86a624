"""Every fatal path that a boot image or a loader command line can take, on
the emulated ZCU102: the message, then the reboot prompt; the key sent at
the prompt; "Rebooting." and the board reset that the test firmware observes.
Each path runs twice: with the firmware taking the two reset writes as the
reset, and with the firmware behaving as the board does, where the writes
change nothing and only the firmware's ResetSystem, which the loader calls
after them, resets.

Damaged images are built from good ones by changing one field: the module
information header and records (each bound the loader checks before it uses
the boot data, an empty module, the image information header), the PE
section that holds the boot data, the kernel's ELF image (each bound of the
ELF loader's "Invalid ELF image" check, a foreign machine, no ELF at all, an
entry outside the code) and its kernel info page; and "-verify" on a module
and on a name damaged after the build; with "-noserial", the start-up
checks reset silently. Beside them: "-verify" on a good image, and a root
task entry outside its code, which is only warned about.
"""

import hashlib
import json
import os
import shutil
import struct
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import harness
import images
import pecoff
import plan_check

# The damaged images are ones the image tool refuses by default; this file
# builds them however it is started (ctest, or one method by hand).
os.environ.setdefault("Q9IMAGE_UNCHECKED", "1")

RUN_TIMEOUT = 120
RAM = "256M"
LOAD_ADDRESS = 0x4000000
PROMPT = harness.BOLD_PROMPT + "\r\n"
REBOOT = PROMPT + harness.REBOOTING + "\r\n"

# The test firmware's lines for the two reset writes under the board-like
# reset model, in their order, and for the reset the loader asks of it.
IGNORED_WRITES = ["fw: reset register write 0xdf0d to 0xf8000008 ignored",
                  "fw: reset register write 0x1 to 0xf8000200 ignored"]
RESET_SYSTEM = "fw: ResetSystem(cold"


def assert_fatal_end(test, r, at, reset):
    """The boot r stopped at log offset at: then the prompt, the one key, the
    reboot and the reset, no kernel; under the board-like reset model ("board")
    the two writes first, in their order, then the firmware's reset."""
    prompt = r.log.find(PROMPT, at)
    test.assertGreater(prompt, at, r)
    test.assertEqual(r.keys_sent, 1, r)
    test.assertIn(REBOOT, r.log[prompt:], r)
    test.assertEqual(r.outcome, "reset", r)
    test.assertNotIn("standin:", r.log, r)
    if reset == "board":
        test.assertEqual(r.detail, "ResetSystem cold", r)
        after = r.log[prompt:]
        steps = [after.find(line) for line in IGNORED_WRITES + [RESET_SYSTEM]]
        test.assertTrue(0 <= steps[0] < steps[1] < steps[2], r)

# ELF64 header and program header fields.
E_MACHINE, E_ENTRY, E_PHOFF = 18, 24, 32
P_OFFSET, P_VADDR, P_PADDR, P_FILESZ, P_MEMSZ = 8, 16, 24, 32, 40

_kip = images.header("kip_layout.h")


@dataclass
class Case:
    name: str
    message: str
    cmdline: str = "bootstrap"
    modules: list = field(default_factory=images.standard_set)
    image_patch: object = None   # function(bytearray) changing the built image
    kernel_patch: object = None  # function(bytearray) changing kernel.elf
    # function(bytes of the changed image) giving the message, when it
    # depends on the image (digests)
    message_of: object = None


def assertion_line(file, function, expression):
    """What a failed assertion prints first: its file and line, as the
    loader's source has the assertion, its function and its expression."""
    with open(os.path.join(harness.SOURCE_DIR, file + ".cc")) as f:
        number = next(n for n, line in enumerate(f, 1)
                      if "ASSERT(%s);" % expression in line)
    return "%s:%d: %s: Assertion `%s' failed." % (file, number, function, expression)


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


def kip_field(offset, fmt, value):
    """A field of the first kernel info page in kernel.elf."""
    def patch(data):
        at = data.find(struct.pack("<I", _kip["magic"]))
        struct.pack_into(fmt, data, at + offset, value)
    return patch


def image_info_field(offset, value):
    def patch(data):
        set_u64(data, data.find(images.IMAGE_INFO_MAGIC) + offset, value)
    return patch


def image_info_field_add(offset, delta):
    def patch(data):
        at = data.find(images.IMAGE_INFO_MAGIC) + offset
        set_u64(data, at, struct.unpack_from("<Q", data, at)[0] + delta)
    return patch


def damage_name(index):
    """A name the kernel and the root task would see changed: "root-pager.elf"
    becomes "root-pagas.elf"."""
    def patch(data):
        at = modinfo(data)
        first, = struct.unpack_from("<Q", data, at + images.MH_FIRST)
        record = at + first + index * images.MODULE_RECORD
        data[record + struct.unpack_from("<Q", data, record + images.MI_NAME)[0] + 8] ^= 0x10
    return patch


def section_holding_boot_data(data):
    """The PE section with the module information header, and the header's
    offset inside that section's file bytes."""
    pe = pecoff.Pe(bytes(data))
    at = modinfo(data)
    for i, s in enumerate(pe.sections):
        if s["raw_offset"] <= at < s["raw_offset"] + s["raw_size"]:
            return pe.section_header(i), at - s["raw_offset"]
    raise ValueError("no section holds the boot data")


def loaded_section_part(field_offset, keep):
    """The boot data's section claims fewer bytes (VirtualSize at 8 or
    SizeOfRawData at 16): the firmware loads those and leaves zeros behind,
    where the boot data should be. keep(header offset) is the new size."""
    def patch(data):
        header, at = section_holding_boot_data(data)
        struct.pack_into("<I", data, header + field_offset, keep(at))
    return patch


def module_bytes(data, index):
    """File offset and size of module index's data."""
    at = modinfo(data)
    first, = struct.unpack_from("<Q", data, at + images.MH_FIRST)
    record = at + first + index * images.MODULE_RECORD
    start, = struct.unpack_from("<q", data, record + images.MI_START)
    size, = struct.unpack_from("<I", data, record + images.MI_SIZE)
    return record + start, size


def damage_module(index):
    def patch(data):
        start, _ = module_bytes(data, index)
        data[start + 100] ^= 0xff
    return patch


def verify_message(index, name):
    """The -verify message for module index: the digest of its bytes as the
    image holds them and the text its record stores."""
    def message(data):
        start, size = module_bytes(data, index)
        at = modinfo(data)
        first, = struct.unpack_from("<Q", data, at + images.MH_FIRST)
        record = at + first + index * images.MODULE_RECORD
        md5_at = record + struct.unpack_from("<Q", data, record + images.MI_MD5)[0]
        stored = bytes(data[md5_at:data.index(b"\0", md5_at)]).decode()
        found = hashlib.md5(bytes(data[start:start + size])).hexdigest()
        assert found != stored
        return ("-verify: module %d (%s) is damaged: its data has MD5 %s, its record holds %s"
                % (index, name, found, stored))
    return message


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
    Case("-mem= range that wraps",
         "Bogus '-mem=0x40000000@0xffffffffc0000001' parameter: the range runs past the end of the "
         "address space", cmdline="bootstrap -mem=1G@0xffffffffc0000001"),
    # The board's Cortex-A53 has 40 physical address bits.
    Case("-mem= range above the processor's addresses",
         "Bogus '-mem=0x20000000@0x100000000000' parameter: the range ends above the processor's "
         "40-bit physical address range", cmdline="bootstrap -mem=512M@0x100000000000"),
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
    Case("module of size 0", "Damaged boot image: module record 2 (root-task.elf): size 0",
         image_patch=record_field(images.MI_SIZE, 0, 2)),
    Case("image_end 0", "Damaged boot image: image information header: image_end 0x%x is not "
         "behind the loader's code at 0x%x" % (LOAD_ADDRESS, LOAD_ADDRESS + 0x1000),
         image_patch=image_info_field(images.II_IMAGE_END, 0)),
    # The firmware loads less than the file holds: zeros where the boot data was.
    Case("boot data section cut (VirtualSize)", not_inside("module information header"),
         image_patch=loaded_section_part(8, lambda header: header)),
    Case("boot data section cut (SizeOfRawData)", not_inside("loader command line"),
         image_patch=loaded_section_part(16, lambda header: header + images.MH_FIRST + 8)),
    Case("module information misaligned",
         assertion_line("pkg/bootstrap/server/src/boot_modules", "void init_modules_infos()",
                        "(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0"),
         image_patch=image_info_field_add(images.II_MODINFO_OFFSET, 4)),
    # -verify: the tool's digests against the bytes at boot.
    Case("verify finds a damaged module", None, cmdline="bootstrap -verify",
         image_patch=damage_module(1), message_of=verify_message(1, "root-pager.elf")),
    Case("verify finds a damaged name", "-verify: the boot data is damaged: its module "
         "information header, records, strings and attribute lists have MD5 ",
         cmdline="bootstrap -verify", image_patch=damage_name(1)),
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
    Case("segment past the address space", "Invalid ELF image kernel.elf: segment 0 p_paddr "
         "0xfffffffffffff000 + p_memsz 0x",
         kernel_patch=elf_field(P_PADDR, "<Q", 0xfffffffffffff000, in_phdr=True)),
    Case("segment size wraps", "Invalid ELF image kernel.elf: segment 0 p_paddr 0x",
         kernel_patch=elf_field(P_MEMSZ, "<Q", 0xfffffffffff00000, in_phdr=True)),
    Case("entry outside the code", "Kernel entry dead0000 lies outside the kernel's executable "
         "segments", kernel_patch=elf_field(E_ENTRY, "<Q", 0xdead0000)),
    # The kernel info page.
    Case("foreign kernel version", "cannot load kernels other than Tarvek (KIP version "
         "0x12345678, expected the 0x%08x family)" % _kip["version_expected"],
         kernel_patch=kip_field(_kip["off_version"], "<I", 0x12345678)),
    Case("descriptors over the fixed fields", "Kernel info page: mem_desc_offset 0x100 lies inside "
         "the page's fixed fields; it must be at least 0x%x" % _kip["size"],
         kernel_patch=kip_field(_kip["off_mem_desc_offset"], "<I", 0x100)),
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
            if c.message_of:
                with open(c.image, "rb") as f:
                    c.message = c.message_of(f.read())
        # The same check on an undamaged image lets the boot go on.
        cls.verified = images.build(os.path.join(cls.dir, "verified.efi"), images.standard_set(),
                                    cmdline="bootstrap -verify")
        # A root task entry outside its code is only warned about.
        directory = os.path.join(cls.dir, "roottask-entry")
        shutil.copytree(images.payload_dir(), directory)
        patch_file(os.path.join(directory, "root-task.elf"), elf_field(E_ENTRY, "<Q", 0xdead0000))
        cls.warned = images.build(os.path.join(cls.dir, "warned.efi"), images.standard_set(),
                                  directory=directory)
        # With -noserial the start-up checks are as silent as every other
        # panic behind the option: no output, no key, a reset at once.
        cls.silent = {}
        for name, patch in (("size 0", record_field(images.MI_SIZE, 0, 2)),
                            ("image_end 0", image_info_field(images.II_IMAGE_END, 0))):
            image = images.build(os.path.join(cls.dir, "silent-" + name.replace(" ", "-") + ".efi"),
                                 images.standard_set(), cmdline="bootstrap -noserial")
            patch_file(image, patch)
            cls.silent[name] = image
        with ThreadPoolExecutor(max_workers=3) as pool:
            silent = {name: pool.submit(harness.run, image, ram=RAM, timeout=RUN_TIMEOUT,
                                        load_address=LOAD_ADDRESS,
                                        keys=[harness.Key(PROMPT, b"r")])
                      for name, image in cls.silent.items()}
            futures = {(c.name, reset): pool.submit(harness.run, c.image, ram=RAM,
                                                    timeout=RUN_TIMEOUT,
                                                    load_address=LOAD_ADDRESS, reset=reset,
                                                    keys=[harness.Key(PROMPT, b"r")])
                       for c in CASES for reset in ("writes", "board")}
            verified = pool.submit(harness.run, cls.verified, ram=RAM, timeout=RUN_TIMEOUT,
                                   load_address=LOAD_ADDRESS)
            warned = pool.submit(harness.run, cls.warned, ram=RAM, timeout=RUN_TIMEOUT,
                                 load_address=LOAD_ADDRESS)
            cls.results = {key: f.result() for key, f in futures.items()}
            cls.verified_result = verified.result()
            cls.warned_result = warned.result()
            cls.silent_results = {name: f.result() for name, f in silent.items()}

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
        assert_fatal_end(self, r, at, reset)

    def test_the_plan_stops_where_the_boot_stops(self):
        """q9image plan runs the loader's code: on each image it stops with
        the message the boot stopped with."""
        for c in CASES:
            with self.subTest(c.name):
                plan_check.assert_plan_stops_as_boot(
                    self, c.image, c.message, ram=RAM, loaded_at=LOAD_ADDRESS)

    def test_the_plan_and_the_runner_give_the_same_stop_message(self):
        """One rule for the loader's message where a boot stops: q9image
        plan's (its JSON stop_message, its error line) and q9boot-qemu's
        (the run's fatal message) agree on every row, and hold the row's
        text."""
        for c in CASES:
            with self.subTest(c.name):
                status, out, err = plan_check.plan(c.image, "--json", *plan_check.plan_args(
                    RAM, loaded_at=LOAD_ADDRESS))
                self.assertEqual(status, 1, err)
                planned = json.loads(out)["stop_message"]
                for reset in ("writes", "board"):
                    self.assertEqual(self.results[(c.name, reset)].fatal, planned, reset)
                self.assertIn("the boot would stop: %s\n" % planned, err)
                self.assertIn(c.message.strip(), planned)

    def test_verify_passes_an_undamaged_image_before_the_moves(self):
        r = self.verified_result
        self.assertEqual((r.outcome, r.exit_code), ("exit", 0), r)
        self.assertIn("standin: verdict: PASS", r.log, r)
        verified = r.log.find("  Verified the MD5 digests of 3 modules\r\n")
        self.assertGreaterEqual(verified, 0, r)
        self.assertLess(verified, r.log.find("  Moving up to 3 modules"), r)

    def test_noserial_start_up_checks_reset_silently_at_once(self):
        for name, r in self.silent_results.items():
            with self.subTest(name):
                self.assertEqual(r.outcome, "reset", r)
                self.assertEqual(r.keys_sent, 0, r)
                for text in ("Damaged boot image", "Key press reboots", "Q9 Bootstrapper"):
                    self.assertNotIn(text, r.log, r)

    def test_root_task_entry_outside_its_code_is_warned_about_and_the_boot_goes_on(self):
        r = self.warned_result
        warning = r.log.find("  WARNING: root task entry dead0000 lies outside its executable "
                             "segments -- setup might not boot!\r\n")
        self.assertGreaterEqual(warning, 0, r)
        self.assertIn("  Roottask config  node: 0   ip:dead0000\r\n", r.log[warning:], r)
        self.assertGreater(r.log.find("  Starting kernel kernel.elf at "), warning, r)
        self.assertIn("standin:", r.log, r)


if __name__ == "__main__":
    unittest.main()
