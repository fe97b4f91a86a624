"""One model of the UEFI firmware for every host program that runs the
loader's firmware layer (the unit tests, the planner): the entries of a
boot services table are filled in host/efi_firmware.cc alone, and gnu-efi's
library calls are stood in for in host/efi_library.cc alone. The emulated
board's own firmware (test-firmware/) runs on the board, not on the host,
and the loader itself only calls the tables. Each check is first shown on
small texts, a case on each side.
"""

import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.realpath(os.environ.get("Q9_SOURCE_DIR", os.path.join(HERE, "..", "..")))

MODEL = "host/efi_firmware.cc"
LIBRARY = "host/efi_library.cc"
# Trees that are no host program's firmware: the board firmware, the loader,
# and what the build and git keep.
SKIPPED = ("test-firmware", "pkg", ".git")

BOOT_SERVICES = ("GetMemoryMap", "AllocatePages", "FreePages", "ExitBootServices",
                 "HandleProtocol", "LocateHandle", "SetWatchdogTimer")
LIBRARY_CALLS = ("InitializeLib", "Print", "LibGetSystemConfigurationTable")

_ENTRY = re.compile(r"[.>]\s*(%s)\s*=(?!=)" % "|".join(BOOT_SERVICES))
_DEFINITION = re.compile(r'^\s*extern\s+"C"\s+\w+\s+(%s)\s*\([^;]*$' % "|".join(LIBRARY_CALLS), re.M)


def table_entries(text):
    """Names of boot services whose table entry the text fills."""
    return [m.group(1) for m in _ENTRY.finditer(text)]


def library_definitions(text):
    """Names of gnu-efi library calls the text defines."""
    return [m.group(1) for m in _DEFINITION.finditer(text)]


def sources():
    for folder, dirs, files in os.walk(SOURCE_DIR):
        rel = os.path.relpath(folder, SOURCE_DIR)
        top = rel.split(os.sep)[0]
        if top in SKIPPED or top.startswith("build") or "__pycache__" in rel:
            dirs[:] = []
            continue
        for f in sorted(files):
            if f.endswith((".c", ".cc", ".h", ".cpp")):
                path = os.path.join(folder, f)
                yield os.path.relpath(path, SOURCE_DIR), path


class One_firmware_model_test(unittest.TestCase):
    def test_checks_on_small_sources(self):
        entries = [
            ("  boot_services.GetMemoryMap = get_memory_map;\n", ["GetMemoryMap"]),
            ("  bs->AllocatePages = claim;\n", ["AllocatePages"]),
            ("  services.ExitBootServices=leave;\n", ["ExitBootServices"]),
            ("  fw.boot_services.AllocatePages(AllocateAddress, t, 1, &at);\n", []),
            ("  if (bs->GetMemoryMap == nullptr) return;\n", []),
            ("  status = boot_services->GetMemoryMap(&size, map, &key, &ds, &v);\n", []),
        ]
        for text, want in entries:
            with self.subTest(text=text):
                self.assertEqual(table_entries(text), want)
        definitions = [
            ('extern "C" VOID InitializeLib(EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {\n', ["InitializeLib"]),
            ('extern "C" UINTN Print(const CHAR16 *fmt, ...) {\n', ["Print"]),
            ("VOID InitializeLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);\n", []),
            ('extern "C" UINTN Print(const CHAR16 *fmt, ...);\n', []),
            ("  InitializeLib(image_handle, system_table);\n", []),
        ]
        for text, want in definitions:
            with self.subTest(text=text):
                self.assertEqual(library_definitions(text), want)

    def test_one_table_model_and_one_set_of_library_stand_ins(self):
        tables, library, seen = {}, {}, 0
        for name, path in sources():
            with open(path, errors="replace") as f:
                text = f.read()
            seen += 1
            if table_entries(text):
                tables[name] = sorted(set(table_entries(text)))
            if library_definitions(text):
                library[name] = sorted(set(library_definitions(text)))
        self.assertGreater(seen, 100)  # the walk found the sources
        self.assertEqual(list(tables), [MODEL])
        self.assertEqual(set(tables[MODEL]), set(BOOT_SERVICES) - {"FreePages"})
        self.assertEqual(library, {LIBRARY: sorted(LIBRARY_CALLS)})


if __name__ == "__main__":
    unittest.main()
