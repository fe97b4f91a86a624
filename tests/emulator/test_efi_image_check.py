"""The build's check of the loader's PE file: the built image passes, and each
kind of fault the firmware or the start-up stub would trip over is reported."""

import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("Q9_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(SOURCE_DIR, "build", "arm64"))
LOADER_DIR = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server")
IMAGE = os.path.join(LOADER_DIR, "bootstrap.efi")
ELF = os.path.join(LOADER_DIR, "bootstrap.elf")
CHECK = os.path.join(SOURCE_DIR, "tools", "check-efi-image.py")

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import pecoff  # noqa: E402

_spec = importlib.util.spec_from_file_location("check_efi_image", CHECK)
check_efi_image = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_efi_image)
R_AARCH64_GLOB_DAT = 1025


def optional_header(data):
    return pecoff.Pe(data).optional_offset


def put(data, offset, fmt, value):
    struct.pack_into(fmt, data, offset, value)


def section_header(data, index):
    return pecoff.Pe(data).section_header(index)


def elf_section(elf, wanted):
    """Header offset, file offset, address and size of an ELF section."""
    shoff = struct.unpack_from("<Q", elf, 40)[0]
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 58)
    names_off = struct.unpack_from("<Q", elf, shoff + shstrndx * shentsize + 24)[0]
    for i in range(shnum):
        base = shoff + i * shentsize
        name = struct.unpack_from("<I", elf, base)[0]
        addr, offset, size = struct.unpack_from("<QQQ", elf, base + 16)
        if elf[names_off + name:].startswith(wanted.encode() + b"\0"):
            return base, offset, addr, size
    raise AssertionError(f"no {wanted} in the ELF")


class EfiImageCheckTest(unittest.TestCase):
    def run_check(self, image_bytes, elf_bytes=None, pad=False):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "image.efi")
            with open(image, "wb") as f:
                f.write(image_bytes)
            cmd = [sys.executable, CHECK, image]
            if elf_bytes is not None:
                elf = os.path.join(tmp, "image.elf")
                with open(elf, "wb") as f:
                    f.write(elf_bytes)
                cmd += ["--elf", elf]
            if pad:
                cmd.append("--pad")
            proc = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            with open(image, "rb") as f:
                return proc.returncode, proc.stderr, f.read()

    def setUp(self):
        for path in (IMAGE, ELF):
            self.assertTrue(os.path.isfile(path), f"not built: {path}")
        with open(ELF, "rb") as f:
            self.elf = f.read()
        with open(IMAGE, "rb") as f:
            self.image = f.read()

    def test_built_image_passes(self):
        status, errors, _ = self.run_check(self.image, self.elf)
        self.assertEqual((status, errors), (0, ""))

    def test_header_faults_are_reported(self):
        opt = optional_header(self.image)
        data_section = section_header(self.image, 1)
        size_of_image = pecoff.Pe(self.image).size_of_image
        # (what is changed: offset, format, value; text the check must report)
        cases = [
            ("machine x86-64", opt - 20, "<H", 0x8664, "machine"),
            ("PE32 magic", opt, "<H", 0x10B, "PE32+"),
            ("subsystem 0", opt + 68, "<H", 0, "subsystem 0"),
            ("image base", opt + 24, "<Q", 0x400000, "image base"),
            ("file-sized alignment", opt + 32, "<I", 0x200, "section alignment"),
            ("entry point", opt + 16, "<I", 0x1004, "entry point"),
            ("base relocation directory", opt + 112 + 8 * 5, "<Q", 0x0C_00002000,
             "base relocation directory"),
            ("third section name", data_section, "<8s", b".bss", "sections"),
            ("data file offset", data_section + 20, "<I", 0x200, "file offset"),
            ("image size beyond file", opt + 56, "<I", size_of_image + 0x1000,
             "shorter than the image size"),
        ]
        for name, offset, fmt, value, expected in cases:
            with self.subTest(name):
                data = bytearray(self.image)
                put(data, offset, fmt, value)
                status, errors, _ = self.run_check(bytes(data))
                self.assertEqual(status, 1, errors)
                self.assertIn(expected, errors)

    def test_short_file_fails_and_pad_repairs_it(self):
        size_of_image = pecoff.Pe(self.image).size_of_image
        self.assertEqual(len(self.image), size_of_image)
        # What objcopy leaves: the file ends with the last copied byte.
        short = self.image.rstrip(b"\0")
        status, errors, _ = self.run_check(short)
        self.assertEqual(status, 1)
        self.assertIn("shorter than the image size", errors)
        status, errors, padded = self.run_check(short, pad=True)
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(padded, self.image)

    def test_elf_faults_are_reported(self):
        _, offset, addr, size = elf_section(self.elf, ".rela.dyn")
        self.assertGreater(size, 0)

        # A record of a kind the stub does not apply (R_AARCH64_ABS64 against
        # a defined symbol).
        elf = bytearray(self.elf)
        put(elf, offset + 8, "<Q", (1 << 32) | 257)
        status, errors, _ = self.run_check(self.image, bytes(elf))
        self.assertEqual(status, 1)
        self.assertIn("relocation type 257", errors)

        # A record that would patch the code section, which firmware may map read-only.
        elf = bytearray(self.elf)
        put(elf, offset, "<Q", 0x1000)
        status, errors, _ = self.run_check(self.image, bytes(elf))
        self.assertEqual(status, 1)
        self.assertIn("relocation at 0x1000 patches a word outside the writable PE section", errors)

        # A record against a symbol: skipped by the stub, so allowed only for
        # an undefined weak symbol (which then reads as 0).
        linked = check_efi_image.Elf(self.elf)
        symbols = linked.symbols(linked.section(".dynsym"))
        weak_undefined = next(i for i, sym in enumerate(symbols)
                              if sym["bind"] == 2 and sym["shndx"] == 0 and i)
        defined = next(i for i, sym in enumerate(symbols) if sym["shndx"] != 0 and sym["name"])
        image = bytearray(self.image)
        for index, fault in ((weak_undefined, None), (defined, symbols[defined]["name"])):
            elf = bytearray(self.elf)
            put(elf, offset + 8, "<Q", (index << 32) | R_AARCH64_GLOB_DAT)
            image[addr:addr + size] = elf[offset:offset + size]
            status, errors, _ = self.run_check(bytes(image), bytes(elf))
            if fault is None:
                self.assertEqual((status, errors), (0, ""))
            else:
                self.assertEqual(status, 1)
                self.assertIn(f"relocation type {R_AARCH64_GLOB_DAT} at", errors)
                self.assertIn(f"against {fault}", errors)

        # A section the program uses placed beyond the loaded image.
        elf = bytearray(self.elf)
        header, _, _, _ = elf_section(elf, ".tdata")
        put(elf, header + 16, "<Q", 0x10000000)
        status, errors, _ = self.run_check(self.image, bytes(elf))
        self.assertEqual(status, 1)
        self.assertIn(".tdata at 0x10000000 lies outside the PE sections", errors)

        # Relocation records missing from the PE file (not copied by objcopy).
        image = bytearray(self.image)
        image[addr:addr + size] = bytes(size)
        status, errors, _ = self.run_check(bytes(image), self.elf)
        self.assertEqual(status, 1)
        self.assertIn(".rela.dyn", errors)
        self.assertIn("differ", errors)


if __name__ == "__main__":
    unittest.main()
