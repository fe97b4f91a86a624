"""The benchmarks' one reader of ELF program headers (bench/elf_segments.py)
and its two users: what bench/run.py counts as moved and cleared bytes and
the range bench/profile.py traces, from files whose headers include what
must be skipped (segments without memory, other header types) and headers
spaced wider than the structure."""

import importlib.util
import os
import struct
import sys
import tempfile
import unittest

import harness

BENCH = os.path.join(harness.SOURCE_DIR, "bench")
sys.path.insert(0, BENCH)
import elf_segments  # noqa: E402
import run as bench_run  # noqa: E402


def bench_module(name, file):
    """A bench script by its path: bench/profile.py shares its name with the
    standard library's profiler."""
    found = importlib.util.spec_from_file_location(name, os.path.join(BENCH, file))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


bench_profile = bench_module("bench_profile", "profile.py")

PT_LOAD, PT_NOTE, PT_GNU_STACK = 1, 4, 0x6474E551
PHDR = struct.Struct("<IIQQQQQQ")  # type, flags, offset, vaddr, paddr, filesz, memsz, align


def elf_bytes(headers, phentsize=PHDR.size):
    """An ELF64 file with these (type, vaddr, filesz, memsz) program headers
    right after its 64-byte file header."""
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    head = ident + struct.pack("<HHIQQQIHHHHHH", 2, 183, 1, 0, 64, 0, 0, 64, phentsize,
                               len(headers), 0, 0, 0)
    table = b"".join(PHDR.pack(t, 5, 0, vaddr, vaddr, filesz, memsz, 0x1000).ljust(phentsize, b"\0")
                     for t, vaddr, filesz, memsz in headers)
    return head + table


class Elf_segments_test(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="q9-elf-segments-")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def file(self, headers, phentsize=PHDR.size):
        path = os.path.join(self.dir, "image.elf")
        with open(path, "wb") as f:
            f.write(elf_bytes(headers, phentsize))
        return path

    def test_loadable_segments_with_memory_in_the_files_order(self):
        headers = [
            (PT_LOAD, 0x40100000, 0x3000, 0x3000),  # code
            (PT_NOTE, 0x40000000, 0x40, 0x40),  # not loaded: no part of the range
            (PT_LOAD, 0x40200000, 0x800, 0x5000),  # data and bss
            (PT_LOAD, 0x30000000, 0, 0),  # no memory: skipped, lower all the same
            (PT_GNU_STACK, 0, 0, 0x10000),
            (PT_LOAD, 0x40080000, 0, 0x1000),  # bss alone, lowest
        ]
        loaded = [(0x40100000, 0x3000, 0x3000), (0x40200000, 0x800, 0x5000),
                  (0x40080000, 0, 0x1000)]
        for phentsize in (PHDR.size, PHDR.size + 8):
            with self.subTest(phentsize=phentsize):
                path = self.file(headers, phentsize)
                self.assertEqual(elf_segments.load_segments(path), loaded)
                self.assertEqual(bench_run.elf_segments(path),
                                 [(0x3000, 0x3000), (0x800, 0x5000), (0, 0x1000)])
                self.assertEqual(bench_profile.load_range(path), (0x40080000, 0x40205000))

    def test_a_file_without_loadable_memory_has_no_segments(self):
        path = self.file([(PT_NOTE, 0x40000000, 0x40, 0x40), (PT_LOAD, 0x40000000, 0, 0)])
        self.assertEqual(elf_segments.load_segments(path), [])
        self.assertEqual(bench_run.elf_segments(path), [])


if __name__ == "__main__":
    unittest.main()
