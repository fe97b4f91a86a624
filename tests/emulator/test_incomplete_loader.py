"""Boot images whose PE header cuts the loader's own code or data (a
section's virtual or raw size short of what the linker placed), booted with
the runner on the emulated ZCU102 and under U-Boot and edk2 on QEMU virt.

Each firmware loads only what the header describes, so such a loader would
run on without its relocation records and constructor tables. It must say
so in one line on the firmware console and give the firmware control back
(the runner's "returned", exit status 25), before it prints anything else;
a size that covers the linked part exactly passes the check (the loader
greets; here its boot data, appended behind, is then cut off, which it
reports itself); the image as built boots. The sizes are patched into the
header of an image built as usual, the file left as it is.

The check runs before the image has relocated itself: its code must not
need a relocation, and calls nothing but the firmware. The object files it
is built from are held to that.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import harness
import images
import pecoff
from layout import header
from q9run import outcomes

RUNNER = os.path.join(harness.SOURCE_DIR, "tools", "q9boot-qemu")
COMMAND_TIMEOUT = 400
INCOMPLETE = "bootstrap: image incomplete: the firmware loaded less than the image needs"
GREETING = "EFI Q9::Bootstrap"
PASS = "standin: verdict: PASS"
_pe = header("pe_layout.h")
FIELDS = {"virtual size": _pe["section_virtual_size"], "raw size": _pe["section_raw_size"]}

# What a row must end in.
REFUSED = "refused"      # the one line, back to the firmware
CHECKED = "checked"      # past the check: the loader greets and stops on its own
BOOTS = "boots"


@dataclass
class Row:
    name: str
    section: str     # ".text" or ".data"
    field: str       # a key of FIELDS, or None: the header as built
    cut: int         # bytes short of the section's linked extent
    expect: str
    cmdline: str = "bootstrap"


ROWS = [
    Row("as built", ".data", None, 0, BOOTS),
    Row(".data virtual size one byte short", ".data", "virtual size", 1, REFUSED),
    Row(".data virtual size exactly the linked data", ".data", "virtual size", 0, CHECKED),
    Row(".data raw size one byte short", ".data", "raw size", 1, REFUSED),
    Row(".data raw size exactly the linked data", ".data", "raw size", 0, CHECKED),
    Row(".data virtual size a page short (no relocation records)", ".data", "virtual size",
        0x1000, REFUSED),
    Row(".text virtual size one byte short", ".text", "virtual size", 1, REFUSED),
    # The line goes through the firmware's console, which -noserial does not
    # silence: the loader has not read its options yet.
    Row(".data raw size one byte short, -noserial", ".data", "raw size", 1, REFUSED,
        cmdline="bootstrap -noserial"),
]

# board: (loader image, its stand-in payloads, RAM)
BOARDS = {
    "zcu102": (harness.LOADER_IMAGE, "zcu102", "512M"),
    "virt-uboot": (harness.GENERIC_LOADER_IMAGE, "generic", "1G"),
    "virt-edk2": (harness.GENERIC_LOADER_IMAGE, "generic", "1G"),
}


def linked_extents(loader_efi):
    """{section: (begin, end)} of the loader's code and data as linked,
    offsets from its base, from the symbols of its ELF file."""
    elf = os.path.splitext(loader_efi)[0] + ".elf"
    r = subprocess.run(["aarch64-linux-gnu-nm", elf], capture_output=True, text=True,
                       check=True, timeout=60)
    symbols = {}
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return {".text": (symbols["_code_start"], symbols["_data"]),
            ".data": (symbols["_data"], symbols["_edata"])}


# The same fields as pecoff reads them.
PECOFF_KEYS = {"virtual size": "vsize", "raw size": "raw_size"}


def with_section_size(data, section, field, size):
    """data with one size field of a section header set to size (at the
    offset the loader reads it, which pecoff must read back)."""
    pe = pecoff.Pe(bytes(data))
    index = [s["name"] for s in pe.sections].index(section)
    patched = bytearray(data)
    struct.pack_into("<I", patched, pe.section_header(index) + FIELDS[field], size)
    again = pecoff.Pe(bytes(patched)).sections[index]
    if again[PECOFF_KEYS[field]] != size or again["name"] != section:
        raise AssertionError("pe_layout.h and pecoff disagree on the %s of %s" % (field, section))
    return bytes(patched)


def runner(*args):
    return subprocess.run([sys.executable, RUNNER] + list(args), capture_output=True,
                          text=True, errors="replace", timeout=COMMAND_TIMEOUT,
                          env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


class Incomplete_images:
    """Builds each row's image for the boards and boots them with the runner."""
    boards = ()

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="q9-incomplete-")
        runs = []
        for board in cls.boards:
            loader, payloads, ram = BOARDS[board]
            extents = linked_extents(loader)
            built = {}
            for row in ROWS:
                if row.cmdline not in built:
                    path = os.path.join(cls.dir, "%s-%d.efi" % (board, len(built)))
                    images.build(path, images.standard_set(), cmdline=row.cmdline,
                                 directory=images.payload_dir(payloads), loader=loader)
                    with open(path, "rb") as f:
                        built[row.cmdline] = f.read()
                data = built[row.cmdline]
                if row.field:
                    begin, end = extents[row.section]
                    data = with_section_size(data, row.section, row.field, end - begin - row.cut)
                path = os.path.join(cls.dir, "%s %s.efi" % (board, re.sub(r"\W+", "-", row.name)))
                with open(path, "wb") as f:
                    f.write(data)
                runs.append((board, row, path, ram))

        def boot(run):
            board, _, path, ram = run
            return runner(path, "--board", board, "--ram", ram, "--timeout", "120")

        with ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(boot, runs))
        cls.results = {(board, row.name): r for (board, row, _, _), r in zip(runs, results)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_cut_image_says_so_and_goes_back_to_the_firmware(self):
        for board in self.boards:
            for row in ROWS:
                with self.subTest(board=board, row=row.name):
                    r = self.results[(board, row.name)]
                    context = "\n--- stdout ---\n%s\n--- stderr ---\n%s" % (r.stdout[-3000:],
                                                                          r.stderr)
                    self.assertNotIn("Traceback", r.stderr, context)
                    self.assertNotEqual(r.returncode, outcomes.STATUS_EXCEPTION, context)
                    if row.expect == REFUSED:
                        self.assertEqual(r.returncode, outcomes.STATUS_RETURNED, context)
                        self.assertEqual(r.stdout.count(INCOMPLETE), 1, context)
                        self.assertIn(INCOMPLETE, [line.rstrip("\r") for line in
                                                   r.stdout.splitlines()], context)
                        self.assertNotIn(GREETING, r.stdout, context)
                        self.assertRegex(r.stderr, r"q9boot-qemu: returned .*\(exit status 25\)",
                                         context)
                        if board == "zcu102":  # EFI_LOAD_ERROR: the error bit and 1
                            self.assertIn("fw: end of run: returned status=0x8000000000000001 ",
                                          r.stdout, context)
                    else:
                        self.assertNotIn(INCOMPLETE, r.stdout, context)
                        self.assertIn(GREETING, r.stdout, context)
                    if row.expect == CHECKED:
                        # The boot data behind the linked data was not loaded.
                        self.assertEqual(r.returncode, outcomes.STATUS_FATAL, context)
                        self.assertNotIn("standin:", r.stdout, context)
                    if row.expect == BOOTS:
                        self.assertEqual(r.returncode, 0, context)
                        self.assertIn(PASS, r.stdout, context)


class Incomplete_zcu102_test(Incomplete_images, unittest.TestCase):
    boards = ("zcu102",)


class Incomplete_virt_test(Incomplete_images, unittest.TestCase):
    boards = ("virt-uboot", "virt-edk2")


# Relocations that reach their target relative to the code: all the
# unrelocated check may use. Anything else (an absolute address, a GOT
# entry) holds a link-time address until the self-relocation has run.
PC_RELATIVE = {"R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_ADR_PREL_LO21", "R_AARCH64_ADD_ABS_LO12_NC",
               "R_AARCH64_LDST8_ABS_LO12_NC", "R_AARCH64_LDST16_ABS_LO12_NC",
               "R_AARCH64_LDST32_ABS_LO12_NC", "R_AARCH64_LDST64_ABS_LO12_NC",
               "R_AARCH64_LDST128_ABS_LO12_NC", "R_AARCH64_CALL26", "R_AARCH64_JUMP26",
               "R_AARCH64_CONDBR19", "R_AARCH64_TSTBR14", "R_AARCH64_PREL32", "R_AARCH64_PREL64"}
CALLS = {"R_AARCH64_CALL26", "R_AARCH64_JUMP26"}
# The one function outside the check's files it may call: the relocation
# it runs ahead of.
ALLOWED_CALLS = {"__real__relocate"}
CHECK_OBJECTS = ("efi_image_check.cc", "efi_image_check.target.cc")


class Image_check_code_test(unittest.TestCase):
    def objects(self):
        top = os.path.join(harness.ARM64_DIR, "pkg", "bootstrap", "server", "CMakeFiles",
                           "bootstrap_objs.dir", "src", "fw-uefi")
        found = {name: os.path.join(top, name + ".obj") for name in CHECK_OBJECTS}
        for name, path in found.items():
            self.assertTrue(os.path.isfile(path), path)
        return found

    def relocations(self, path):
        """(section the records apply to, type, symbol) of each relocation
        record of the object's allocated sections."""
        r = subprocess.run(["aarch64-linux-gnu-readelf", "-rW", path], capture_output=True,
                           text=True, check=True, timeout=60)
        records, applies_to = [], None
        for line in r.stdout.splitlines():
            m = re.match(r"Relocation section '\.rela(\S+)'", line)
            if m:
                applies_to = m.group(1)
                continue
            parts = line.split()
            if applies_to and len(parts) >= 5 and parts[2].startswith("R_AARCH64_"):
                records.append((applies_to, parts[2], parts[4]))
        return [rec for rec in records if not rec[0].startswith(".debug")]

    def defined_functions(self, paths):
        names = set()
        for path in paths:
            r = subprocess.run(["aarch64-linux-gnu-nm", "--defined-only", path],
                               capture_output=True, text=True, check=True, timeout=60)
            names.update(line.split()[2] for line in r.stdout.splitlines()
                         if len(line.split()) == 3)
        return names

    def test_the_check_needs_no_relocation_and_calls_nothing_outside(self):
        paths = self.objects()
        own = self.defined_functions(paths.values()) | ALLOWED_CALLS
        for name, path in paths.items():
            records = self.relocations(path)
            self.assertTrue(records, name)  # the reader found the code's records
            for applies_to, kind, symbol in records:
                with self.subTest(object=name, section=applies_to, symbol=symbol):
                    self.assertTrue(applies_to.startswith(".text.image_check"), applies_to)
                    self.assertIn(kind, PC_RELATIVE)
                    if kind in CALLS:
                        self.assertIn(symbol, own)

    def test_the_check_lies_in_the_first_code_page_behind_the_entry(self):
        """Near the entry, in the part of the code every firmware maps first,
        whatever a damaged header cut further on."""
        for loader in (harness.LOADER_IMAGE, harness.GENERIC_LOADER_IMAGE):
            with self.subTest(loader=os.path.basename(loader)):
                elf = os.path.splitext(loader)[0] + ".elf"
                r = subprocess.run(["aarch64-linux-gnu-nm", elf], capture_output=True, text=True,
                                   check=True, timeout=60)
                symbols = {p[2]: int(p[0], 16) for p in
                           (line.split() for line in r.stdout.splitlines()) if len(p) == 3}
                code = symbols["_code_start"]
                self.assertEqual(pecoff.read(loader).sections[0]["rva"], code)
                for function in ("__wrap__relocate", "_Z22efi_check_image_loadedPKhRK12Linked_image"
                                 "PvP17_EFI_SYSTEM_TABLE"):
                    self.assertLess(symbols[function] - code, 0x1000, function)


if __name__ == "__main__":
    unittest.main()
