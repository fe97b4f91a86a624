"""The ZCU102 test firmware and the emulator harness, and the loader's first
steps on the emulated board.

The firmware is exercised with the test application (test-app.efi), whose
load options say what it does; the loader image is booted unchanged and
judged only by what appears on the serial console.
"""

import os
import re
import struct
import tempfile
import unittest

import harness as H
import pecoff

GIB = 1 << 30
MIB = 1 << 20
RESET_UNLOCK = 0xF8000008
RESET_CONTROL = 0xF8000200
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_NOT_READY = 0x8000000000000006
EFI_OUT_OF_RESOURCES = 0x8000000000000009
EFI_NOT_FOUND = 0x800000000000000E
ALLOCATE_ANY, ALLOCATE_MAX, ALLOCATE_AT = 0, 1, 2
LOADER_CODE, LOADER_DATA, CONVENTIONAL = 1, 2, 7
IMAGE = 16 * MIB         # where app() loads the test application
FREE_PAGE = 0x400000     # free RAM in the 2 MiB block at 4 MiB


def need(path):
    if not os.path.exists(path):
        raise unittest.SkipTest("%s is not built" % path)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def app(options, timeout=30, **kw):
    kw.setdefault("ram", "512M")  # the smallest board: the quickest run
    kw.setdefault("load_address", 16 * MIB)
    return H.run(need(H.TEST_APP), timeout=timeout, load_options=options, **kw)


def firmware_header():
    return read(os.path.join(H.SOURCE_DIR, "pkg", "bootstrap", "server", "src",
                             "include", "fw_abi.h")).decode()


def firmware_default(name):
    """The value a FW_DEFAULT_* names in fw_abi.h, e.g. "FW_PROTECTION_OFF"."""
    m = re.search(r"#define %s\s+(FW_\w+)" % name, firmware_header())
    return m.group(1)


def params_fields(header):
    """struct Fw_params as fw_abi.h declares it: {field: (offset, struct
    format)} at natural alignment, and the size of the block."""
    body = re.search(r"struct Fw_params \{(.*?)\};", header, re.S).group(1)
    fields, at = {}, 0
    for kind, name, count in re.findall(
            r"^\s*(uint64_t|uint32_t|char) (\w+)(?:\[(\w+)\])?;", body, re.M):
        if kind == "char":
            fmt = "<%ds" % (H.PARAMS_LOAD_OPTIONS_SIZE
                            if count == "FW_LOAD_OPTIONS_SIZE"
                            else int(count or "1", 0))
        else:
            fmt = "<Q" if kind == "uint64_t" else "<I"
        width = struct.calcsize(fmt)
        align = 1 if kind == "char" else width
        at = (at + align - 1) // align * align
        fields[name] = (at, fmt)
        at += width
    return fields, (at + 7) // 8 * 8


def protection_by_default():
    return firmware_default("FW_DEFAULT_PROTECTION") == "FW_PROTECTION_ON"


def board_reset_by_default():
    return firmware_default("FW_DEFAULT_RESET") == "FW_RESET_LIKE_BOARD"


def app_lines(result):
    return [l for l in result.log.splitlines() if l.startswith("test-app: ")]


def peeks(result):
    return {int(a, 16): int(v, 16) for a, v in
            re.findall(r"test-app: peek ([0-9A-F]+)=([0-9A-F]+)", result.log)}


class AbiTest(unittest.TestCase):
    """The harness writes the parameter block the firmware reads."""

    def test_harness_constants_match_the_firmware_header(self):
        header = firmware_header()
        defines = {m.group(1): int(m.group(2), 0) for m in re.finditer(
            r"#define (FW_\w+)\s+\(?(0x[0-9A-Fa-f]+|\d+)", header)}
        defines.update({m.group(1): 1 << int(m.group(2)) for m in re.finditer(
            r"#define (FW_\w+)\s+\(1u << (\d+)\)", header)})
        expected = {
            "FW_PARAMS_ADDRESS": H.PARAMS_ADDRESS,
            "FW_PARAMS_MAGIC": H.PARAMS_MAGIC,
            "FW_PARAMS_VERSION": H.PARAMS_VERSION,
            "FW_LOAD_OPTIONS_SIZE": H.PARAMS_LOAD_OPTIONS_SIZE,
            "FW_FLAG_RAM_REPEATS": H.PARAM_FLAG_RAM_REPEATS,
            "FW_FLAG_SELFTEST_FAULT": H.PARAM_FLAG_SELFTEST_FAULT,
            "FW_FLAG_TRACE_SERVICES": H.PARAM_FLAG_TRACE_SERVICES,
            "FW_ACPI_20": H.ACPI_20,
            "FW_ACPI_10": H.ACPI_10,
            "FW_PROTECTION_OFF": H.PROTECTION_CHOICES[False],
            "FW_PROTECTION_ON": H.PROTECTION_CHOICES[True],
            "FW_RESET_BY_WRITES": H.RESET_CHOICES["writes"],
            "FW_RESET_LIKE_BOARD": H.RESET_CHOICES["board"],
        }
        for code, outcome in H.EXIT_CODES.items():
            name = "FW_EXIT_" + outcome.upper().replace("-", "_")
            expected[name] = code
        for name, value in expected.items():
            self.assertEqual(defines.get(name), value, name)
        # The defaults name one of the choices; 0 in the block asks for them.
        for name, prefix in (("FW_DEFAULT_PROTECTION", "FW_PROTECTION_"),
                             ("FW_DEFAULT_RESET", "FW_RESET_")):
            self.assertTrue(firmware_default(name).startswith(prefix), name)
        self.assertEqual(H.PROTECTION_CHOICES[None], 0)
        self.assertEqual(H.RESET_CHOICES[None], 0)
        # Each field where struct Fw_params has it.
        block = H.params_block(1, 2, 3, 4, 5, True, 6, 7, "x", False,
                               protection=8, reset=9,
                               refuse_claims=(0x10, 0x1000000000))
        fields, size = params_fields(header)
        self.assertEqual(len(block), size)
        values = {name: struct.unpack_from(fmt, block, at)[0]
                  for name, (at, fmt) in fields.items()}
        self.assertEqual(values, {
            "magic": H.PARAMS_MAGIC, "version": H.PARAMS_VERSION,
            "size": len(block), "seed": 1, "load_address": 2,
            "staging_address": 3, "staging_size": 4, "ram_size": 5,
            "acpi": 6, "watchdog_ms": 7, "flags": H.PARAM_FLAG_RAM_REPEATS,
            "protection": 8, "reset": 9, "reserved": 0,
            "refused_begin": 0x10, "refused_end": 0x1000000000,
            "load_options": b"x".ljust(H.PARAMS_LOAD_OPTIONS_SIZE, b"\0")})
        # No range given: none refused.
        plain = H.params_block(1, 2, 3, 4, 5, True, 6, 7, "x", False)
        at = fields["refused_begin"][0]
        self.assertEqual(plain[at:at + 16], bytes(16))


class OutcomeTest(unittest.TestCase):
    """Every way a run ends is reported as what it is."""

    def test_run_endings(self):
        cases = [
            # options, run arguments, outcome, what else must hold
            ("return=8000000000000001", {}, "returned",
             lambda r: self.assertEqual(r.status, 0x8000000000000001)),
            ("return=0", {"el2": True}, "returned",
             lambda r: self.assertEqual(r.status, 0)),
            ("reset", {"reset": "writes"}, "reset",
             lambda r: self.assertNotIn("still running", r.log)),
            ("reset", {"reset": "writes", "el2": True}, "reset", None),
            # Anything but the two writes in order is a fault, not a reset.
            ("reset-order", {"reset": "writes"}, "exception",
             lambda r: self.assertEqual(r.registers["far"], RESET_CONTROL)),
            ("reset-value", {"reset": "writes"}, "exception",
             lambda r: self.assertEqual(r.registers["far"], RESET_UNLOCK)),
            ("reset-read", {}, "exception",
             lambda r: self.assertIn("read from the reset registers", r.log)),
            ("fault", {}, "exception",
             lambda r: (self.assertEqual(r.registers["far"], 0x100000000000),
                        self.assertEqual(r.registers["esr"] >> 26, 0x25))),
            ("brk", {"el2": True}, "exception",
             lambda r: (self.assertEqual(r.registers["esr"] >> 26, 0x3C),
                        self.assertEqual(r.registers["esr"] & 0xFFFF, 0x42),
                        self.assertIn("EL2", r.log))),
            ("unsupported", {}, "unsupported-service",
             lambda r: (self.assertEqual(r.detail, "BootServices.LoadImage"),
                        self.assertNotIn("LoadImage returned", r.log))),
            ("hang", {"watchdog_ms": 300}, "watchdog", None),
            ("hang", {"watchdog_ms": 300, "el2": True}, "watchdog", None),
            ("watchdog=1 hang", {}, "watchdog",
             lambda r: self.assertIn("fw: watchdog set to 1 s", r.log)),
            # A payload that ends the run itself.
            ("exit=3", {}, "exit",
             lambda r: self.assertNotIn("fw: end of run", r.log)),
        ]
        codes = {name: code for code, name in H.EXIT_CODES.items()}
        codes["exit"] = 3
        for options, kw, outcome, check in cases:
            with self.subTest(options=options, **kw):
                r = app(options, **kw)
                self.assertEqual(r.outcome, outcome, r)
                self.assertEqual(r.exit_code, codes[outcome])
                if check:
                    check(r)

    def test_exception_report_carries_the_registers(self):
        r = app("brk")
        self.assertEqual(r.outcome, "exception", r)
        self.assertEqual(r.registers["kind"], "Synchronous (current EL)")
        self.assertTrue(16 * MIB <= r.registers["elr"] < 17 * MIB, r)
        for reg in ("x0", "x15", "x30"):
            self.assertRegex(r.log, r"fw: .* %s=0x[0-9a-f]+" % reg)

    def test_fault_inside_the_firmware(self):
        r = app("", selftest_fault=True)
        self.assertEqual(r.outcome, "exception", r)
        self.assertGreaterEqual(r.registers["elr"], 0xFFFC0000)
        self.assertNotIn("test-app: hello", r.log)

    def test_a_hang_is_a_timeout(self):
        r = app("hang", timeout=5)
        self.assertEqual(r.outcome, "timeout", r)
        self.assertIn("test-app: hanging", r.log)

    def test_watchdog_can_be_switched_off(self):
        # Counted in instructions, so a slow host cannot make the default
        # watchdog fire before the application switches it off; the run then
        # hangs until the harness gives up.
        r = app("watchdog=0 hang", timeout=8, watchdog_ms=300, icount=True)
        self.assertEqual(r.outcome, "timeout", r)
        self.assertIn("fw: watchdog off", r.log)


class BootServicesTest(unittest.TestCase):

    def test_image_placement_and_load_options(self):
        for ram, load_address in (("1G", 16 * MIB), ("2G", GIB)):
            with self.subTest(load_address=hex(load_address)):
                r = app("peek=%x" % load_address, ram=ram,
                        load_address=load_address)
                self.assertEqual(r.outcome, "returned", r)
                self.assertIn("test-app: image base %X options 'peek=%x'"
                              % (load_address, load_address), r.log)
                # The headers were copied: the image starts with "MZ".
                self.assertEqual(peeks(r)[load_address] & 0xFFFF, 0x5A4D)

    def test_keys(self):
        r = app("idle-key keys=3", keys=[H.Key("waiting for 3 keys", b"a\x1bZ")])
        self.assertEqual(r.outcome, "returned", r)
        self.assertIn("test-app: idle ReadKeyStroke status=%X" % EFI_NOT_READY,
                      r.log)
        keys = re.findall(r"test-app: key scan=(\w+) char=(\w+)", r.log)
        # Esc is the key with a scan code (0x17) and no character.
        self.assertEqual(keys, [("0", "61"), ("17", "0"), ("0", "5A")])

    def test_acpi_entries(self):
        cases = {"both": ["8868E871", "EB9D2D30"], "2.0": ["8868E871"],
                 "1.0": ["EB9D2D30"], "none": []}
        for acpi, guids in cases.items():
            with self.subTest(acpi=acpi):
                r = app("tables", acpi=acpi)
                self.assertEqual(r.outcome, "returned", r)
                self.assertIn("%d configuration table entries" % len(guids), r.log)
                tables = re.findall(r"test-app: table (\w+)-.*", r.log)
                self.assertEqual(tables, guids)
                rsdps = re.findall(r"rsdp signature (\w+) revision (\d) checksum (\w+)",
                                   r.log)
                expected = {"8868E871": ("ok", "2", "ok"), "EB9D2D30": ("ok", "0", "ok")}
                self.assertEqual(rsdps, [expected[g] for g in guids])

    def test_handoff_block(self):
        r = app("handoff")
        self.assertEqual(r.outcome, "returned", r)
        m = re.search(r"handoff magic=(\w+) entry-counter=(\w+) now=(\w+)", r.log)
        self.assertEqual(int(m.group(1), 16), 0x444E414857463951)
        entry, now = int(m.group(2), 16), int(m.group(3), 16)
        self.assertTrue(0 < entry < now, m.group(0))


class MemoryTest(unittest.TestCase):

    def test_ram_is_filled_with_a_pattern_from_the_seed(self):
        staging_end = H.DEFAULT_STAGING + os.path.getsize(need(H.TEST_APP))
        spots = [0, 8, MIB, H.DEFAULT_STAGING - 8, H.DEFAULT_STAGING,
                 (staging_end + 63) & ~63, GIB - 8]
        options = " ".join("peek=%x" % a for a in spots)
        words = {}
        for seed in (1, 2):
            r = app(options, seed=seed, ram="1G")
            self.assertEqual(r.outcome, "returned", r)
            values = peeks(r)
            self.assertEqual(sorted(values), sorted(spots))
            self.assertEqual(len(set(values.values())), 1, values)
            word = values[0]
            self.assertTrue(all((word >> s) & 0xFF for s in range(0, 64, 8)),
                            hex(word))
            words[seed] = word
        self.assertNotEqual(words[1], words[2])

    def test_ram_repeats_at_its_size(self):
        marker = 0x1122334455667788
        for ram, repeats in (("512M", True), ("1G", True), ("1G", False)):
            with self.subTest(ram=ram, repeats=repeats):
                size = H.parse_size(ram)
                spots = list(range(size, 2 * GIB, size))
                r = app("poke=0,%x " % marker +
                        " ".join("peek=%x" % a for a in spots),
                        ram=ram, ram_repeats=repeats)
                self.assertEqual(r.outcome, "returned", r)
                expected = marker if repeats else 0
                self.assertEqual(peeks(r), {a: expected for a in spots})


def allocs(result):
    return [(int(s, 16), int(a, 16)) for s, a in re.findall(
        r"test-app: alloc status=(\w+) address=(\w+)", result.log)]


def frees(result):
    return [int(s, 16) for s in re.findall(r"test-app: free status=(\w+)",
                                          result.log)]


def memory_maps(result):
    """Each "map" action's descriptors: (type, start, end) in map order."""
    maps, current = [], None
    for line in result.log.splitlines():
        m = re.match(r"test-app: map type=(\d+) start=(\w+) pages=(\w+)", line)
        if m:
            start = int(m.group(2), 16)
            current.append((int(m.group(1)), start,
                            start + int(m.group(3), 16) * 4096))
        else:
            if current:
                maps.append(current)
            current = []
    return maps


def ddr(memory_map):
    return [e for e in memory_map if e[1] < 2 * GIB]


class ResetModelTest(unittest.TestCase):
    """The two reset models: the register writes reset the board, or, as on
    a real ZCU102, they change nothing and ResetSystem resets."""

    WRITE = re.compile(r"fw: reset register write 0x(\w+) to 0x(\w+) ignored")

    def test_reset_models(self):
        writes_in_order = [(0xDF0D, RESET_UNLOCK), (1, RESET_CONTROL)]
        cases = [
            # options, reset model, outcome, detail, writes the log shows
            ("reset", "board", "returned", "status=0x0", writes_in_order),
            ("reset-order", "board", "returned", "status=0x0",
             writes_in_order[::-1]),
            ("reset reset-system=0", "board", "reset", "ResetSystem cold",
             writes_in_order),
            ("reset-system=1", "board", "reset", "ResetSystem warm", []),
            ("reset-system=0", "writes", "reset", "ResetSystem cold", []),
            ("reset", "writes", "reset", "", []),
        ]
        for options, model, outcome, detail, writes in cases:
            for el2 in (False, True):
                with self.subTest(options=options, reset=model, el2=el2):
                    r = app(options, reset=model, el2=el2)
                    self.assertEqual(r.outcome, outcome, r)
                    self.assertEqual(r.detail, detail, r)
                    seen = [(int(v, 16), int(a, 16))
                            for v, a in self.WRITE.findall(r.log)]
                    self.assertEqual(seen, writes, r)
                    if options == "reset" and model == "board":
                        # The writes came first; the application went on.
                        self.assertLess(r.log.index("ignored"),
                                        r.log.index("still running after reset"))
                    if "reset-system" in options:
                        self.assertNotIn("ResetSystem returned", r.log)

    def test_reads_of_the_reset_page_stay_faults_on_the_board(self):
        r = app("reset-read", reset="board")
        self.assertEqual(r.outcome, "exception", r)
        self.assertEqual(r.registers["far"], RESET_UNLOCK)

    def test_default_model(self):
        r = app("reset")
        if board_reset_by_default():
            self.assertEqual(r.outcome, "returned", r)
            self.assertIn("still running after reset", r.log)
        else:
            self.assertEqual((r.outcome, r.detail), ("reset", ""), r)


class PageServicesTest(unittest.TestCase):
    """AllocatePages and FreePages, and what they do to the memory map."""

    def test_allocate_pages_statuses(self):
        ram_end = 512 * MIB
        cases = [
            # (type, memory type, pages, address in), status, address out
            ((ALLOCATE_AT, LOADER_CODE, 2, FREE_PAGE), EFI_SUCCESS, FREE_PAGE),
            ((ALLOCATE_AT, LOADER_DATA, 1, ram_end - 4096), EFI_SUCCESS,
             ram_end - 4096),
            ((ALLOCATE_AT, 0x80000001, 1, FREE_PAGE), EFI_SUCCESS, FREE_PAGE),
            # Busy, unknown or unaligned memory is not found.
            ((ALLOCATE_AT, LOADER_CODE, 1, IMAGE), EFI_NOT_FOUND, IMAGE),
            ((ALLOCATE_AT, LOADER_CODE, 2, IMAGE - 4096), EFI_NOT_FOUND,
             IMAGE - 4096),
            ((ALLOCATE_AT, LOADER_DATA, 2, ram_end - 4096), EFI_NOT_FOUND,
             ram_end - 4096),
            ((ALLOCATE_AT, LOADER_DATA, 1, ram_end), EFI_NOT_FOUND, ram_end),
            ((ALLOCATE_AT, LOADER_DATA, 1, 0xFFFC0000), EFI_NOT_FOUND,
             0xFFFC0000),
            ((ALLOCATE_AT, LOADER_DATA, 1, FREE_PAGE + 0x800), EFI_NOT_FOUND,
             FREE_PAGE + 0x800),
            ((ALLOCATE_AT, LOADER_DATA, 0, FREE_PAGE), EFI_NOT_FOUND, FREE_PAGE),
            # The highest pages that end at or below the limit.
            ((ALLOCATE_MAX, LOADER_DATA, 1, 0x1FFF), EFI_SUCCESS, 0x1000),
            ((ALLOCATE_MAX, LOADER_DATA, 2, 0x2FFE), EFI_SUCCESS, 0),
            ((ALLOCATE_MAX, LOADER_DATA, 1, 0xFFE), EFI_OUT_OF_RESOURCES, 0xFFE),
            ((ALLOCATE_ANY, LOADER_DATA, ram_end // 4096, 0),
             EFI_OUT_OF_RESOURCES, 0),
            ((ALLOCATE_ANY, LOADER_DATA, 0, 0), EFI_OUT_OF_RESOURCES, 0),
            # Parameters UEFI calls invalid.
            ((3, LOADER_DATA, 1, FREE_PAGE), EFI_INVALID_PARAMETER, FREE_PAGE),
            ((ALLOCATE_AT, CONVENTIONAL, 1, FREE_PAGE), EFI_INVALID_PARAMETER,
             FREE_PAGE),
            ((ALLOCATE_AT, 14, 1, FREE_PAGE), EFI_INVALID_PARAMETER, FREE_PAGE),
            ((ALLOCATE_AT, 0x10, 1, FREE_PAGE), EFI_INVALID_PARAMETER,
             FREE_PAGE),
        ]
        for args, status, address in cases:
            with self.subTest(args=[hex(a) for a in args]):
                r = app("alloc=%x,%x,%x,%x" % args)
                self.assertEqual(r.outcome, "returned", r)
                self.assertEqual(allocs(r), [(status, address)], r)
        r = app("alloc-null")
        self.assertIn("test-app: alloc status=%X" % EFI_INVALID_PARAMETER, r.log)

    def test_a_refused_range_stays_free_but_is_not_given(self):
        p, ram_end = FREE_PAGE, 512 * MIB
        pages = (p + 0x1000, p + 0x2000)
        cases = [
            # refused range, (type, memory type, pages, address in), status,
            # address out
            (pages, (ALLOCATE_AT, LOADER_CODE, 2, p), EFI_OUT_OF_RESOURCES, p),
            (pages, (ALLOCATE_AT, LOADER_DATA, 1, p + 0x1000),
             EFI_OUT_OF_RESOURCES, p + 0x1000),
            # One byte of a page refuses the page.
            ((p + 0x1800, p + 0x1801),
             (ALLOCATE_AT, LOADER_DATA, 1, p + 0x1000),
             EFI_OUT_OF_RESOURCES, p + 0x1000),
            # The pages on either side are given.
            (pages, (ALLOCATE_AT, LOADER_CODE, 1, p), EFI_SUCCESS, p),
            (pages, (ALLOCATE_AT, LOADER_CODE, 1, p + 0x2000), EFI_SUCCESS,
             p + 0x2000),
            # Busy memory is still not found, refused or not.
            ((IMAGE, IMAGE + 0x1000), (ALLOCATE_AT, LOADER_DATA, 1, IMAGE),
             EFI_NOT_FOUND, IMAGE),
            # The other kinds pass over the range.
            (pages, (ALLOCATE_MAX, LOADER_DATA, 1, p + 0x1FFF), EFI_SUCCESS,
             p),
            ((ram_end - 0x1000, ram_end),
             (ALLOCATE_MAX, LOADER_DATA, 1, ram_end - 1), EFI_SUCCESS,
             ram_end - 0x2000),
            ((0, IMAGE), (ALLOCATE_MAX, LOADER_DATA, 1, IMAGE - 1),
             EFI_OUT_OF_RESOURCES, IMAGE - 1),
        ]
        for refuse, args, status, address in cases:
            with self.subTest(refuse=[hex(a) for a in refuse],
                              args=[hex(a) for a in args]):
                r = app("map alloc=%x,%x,%x,%x map" % args,
                        refuse_claims=refuse)
                self.assertEqual(r.outcome, "returned", r)
                self.assertEqual(allocs(r), [(status, address)], r)
                before, after = memory_maps(r)
                if status != EFI_SUCCESS:
                    # Refused, the range still shows as free.
                    self.assertEqual(after, before, r)
                    if refuse[0] != IMAGE:
                        held = [e[0] for e in ddr(after)
                                if e[1] <= refuse[0] < e[2]]
                        self.assertEqual(held, [CONVENTIONAL], r)
        # A range that ends before it begins is the run's fault.
        r = app("return=0", refuse_claims=pages[::-1])
        self.assertEqual(r.outcome, "firmware-error", r)
        self.assertIn("ends before it begins", r.log)

    def test_a_range_is_claimed_once(self):
        r = app("alloc=2,1,2,%x alloc=2,2,1,%x alloc=0,2,1,0 alloc=0,2,1,0"
                % (FREE_PAGE, FREE_PAGE + 4096))
        self.assertEqual(r.outcome, "returned", r)
        (s1, _), (s2, _), (s3, any1), (s4, any2) = allocs(r)
        self.assertEqual((s1, s2, s3, s4), (0, EFI_NOT_FOUND, 0, 0))
        self.assertNotEqual(any1, any2)
        for a in (any1, any2):
            self.assertEqual(a % 4096, 0)
            self.assertFalse(FREE_PAGE <= a < FREE_PAGE + 8192)

    def test_free_pages_statuses(self):
        claim = "alloc=2,1,4,%x " % FREE_PAGE
        cases = [
            (claim + "free=%x,4" % FREE_PAGE, [EFI_SUCCESS]),
            (claim + "free=%x,1 free=%x,1" % (FREE_PAGE + 4096, FREE_PAGE + 4096),
             [EFI_SUCCESS, EFI_NOT_FOUND]),
            (claim + "free=%x,5" % FREE_PAGE, [EFI_NOT_FOUND]),
            ("free=%x,1" % FREE_PAGE, [EFI_NOT_FOUND]),
            ("free=%x,1" % IMAGE, [EFI_NOT_FOUND]),
            ("free=ffffe000,1", [EFI_NOT_FOUND]),
            (claim + "free=%x,1" % (FREE_PAGE + 0x800), [EFI_INVALID_PARAMETER]),
            (claim + "free=%x,0" % FREE_PAGE, [EFI_INVALID_PARAMETER]),
        ]
        for options, statuses in cases:
            with self.subTest(options=options):
                r = app(options)
                self.assertEqual(r.outcome, "returned", r)
                self.assertEqual(frees(r), statuses, r)

    def test_claims_show_in_the_memory_map(self):
        p = FREE_PAGE
        r = app("map alloc=2,1,2,{a:x} alloc=2,2,2,{b:x} alloc=2,1,1,{c:x} "
                "alloc=2,1,1,{d:x} map free={b:x},2 map free={a:x},2 "
                "free={c:x},2 map".format(a=p, b=p + 0x2000, c=p + 0x4000,
                                          d=p + 0x5000),
                # Exact maps: without the page tables the protection takes.
                protection=False)
        self.assertEqual(r.outcome, "returned", r)
        before, claimed, freed_data, freed_all = memory_maps(r)
        image = [e for e in ddr(before) if e[0] == LOADER_CODE]
        self.assertEqual(len(image), 1)
        image_end = image[0][2]
        self.assertEqual(ddr(before), [(CONVENTIONAL, 0, IMAGE), image[0],
                                       (CONVENTIONAL, image_end, 512 * MIB)])
        rest = ddr(before)[1:]
        # Split where claimed; neighbouring claims of one type merge.
        self.assertEqual(ddr(claimed), [
            (CONVENTIONAL, 0, p), (LOADER_CODE, p, p + 0x2000),
            (LOADER_DATA, p + 0x2000, p + 0x4000),
            (LOADER_CODE, p + 0x4000, p + 0x6000),
            (CONVENTIONAL, p + 0x6000, IMAGE)] + rest)
        self.assertEqual(ddr(freed_data), [
            (CONVENTIONAL, 0, p), (LOADER_CODE, p, p + 0x2000),
            (CONVENTIONAL, p + 0x2000, p + 0x4000),
            (LOADER_CODE, p + 0x4000, p + 0x6000),
            (CONVENTIONAL, p + 0x6000, IMAGE)] + rest)
        self.assertEqual(freed_all, before)


class ProtectionTest(unittest.TestCase):
    """With the protection model on, free memory does not execute until it
    is claimed as loader code."""

    def test_execute_permission(self):
        p = FREE_PAGE
        claim_code = "alloc=2,1,1,%x " % p
        runs = "exec %x returned"
        cases = [
            # options, protection, address that runs or None, address that faults
            (claim_code + "exec=%x" % p, True, p, None),
            ("exec=%x" % p, True, None, p),
            ("alloc=2,2,1,%x exec=%x" % (p, p), True, None, p),
            (claim_code + "free=%x,1 exec=%x" % (p, p), True, None, p),
            # The page next to a claim, in the same 2 MiB block.
            (claim_code + "exec=%x exec=%x" % (p, p + 4096), True, p, p + 4096),
            # A whole 2 MiB block claimed, and the image's own pages.
            ("alloc=2,1,200,%x exec=%x" % (p, p + 0x1FF000), True,
             p + 0x1FF000, None),
            ("exec=%x" % IMAGE, True, IMAGE, None),
            ("exec=%x" % p, False, p, None),
        ]
        for options, protection, runs_at, faults_at in cases:
            for el2 in (False, True):
                with self.subTest(options=options, protection=protection,
                                  el2=el2):
                    r = app(options, protection=protection, el2=el2)
                    if runs_at is not None:
                        self.assertIn(runs % runs_at, r.log.lower(), r)
                    if faults_at is None:
                        self.assertEqual(r.outcome, "returned", r)
                        continue
                    self.assertEqual(r.outcome, "exception", r)
                    self.assertEqual(r.registers["esr"] >> 26, 0x21, r)
                    self.assertEqual(r.registers["elr"], faults_at)
                    self.assertEqual(r.registers["far"], faults_at)

    def test_split_blocks_take_page_tables_from_the_memory_map(self):
        # One code page in each of five 2 MiB blocks: each block needs a
        # page table, which the firmware claims as boot services data.
        pages = [FREE_PAGE + i * 2 * MIB for i in range(5)]
        r = app(" ".join("alloc=2,1,1,%x" % p for p in pages) + " map " +
                " ".join("exec=%x" % p for p in pages), protection=True)
        self.assertEqual(r.outcome, "returned", r)
        for p in pages:
            self.assertIn("exec %x returned" % p, r.log.lower())
        before = app("map", protection=False)
        boot_data = [sum(e[2] - e[1] for e in m if e[0] == 4)
                     for m in (memory_maps(before)[0], memory_maps(r)[0])]
        self.assertGreaterEqual(boot_data[1] - boot_data[0], 6 * 4096, boot_data)

    def test_default_model(self):
        r = app("exec=%x" % FREE_PAGE)
        self.assertEqual(r.outcome,
                         "exception" if protection_by_default() else "returned", r)


class LargeImageTest(unittest.TestCase):
    """The harness places an image from its size; the firmware checks the
    placement before it writes anything."""

    MARKER = 0x1122334455667788

    def grown(self, tmp, file_extra, image_extra=0):
        """The test application with its last section grown: file_extra
        bytes more in the file (ending in MARKER), image_extra more in the
        image only. Returns the path and the marker's image offset."""
        data = bytearray(read(need(H.TEST_APP)))
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        opt = pe + 24
        sections = struct.unpack_from("<H", data, pe + 6)[0]
        last = opt + struct.unpack_from("<H", data, pe + 20)[0] + 40 * (sections - 1)
        for offset, extra in ((last + 8, file_extra + image_extra),
                              (last + 16, file_extra), (opt + 56, 0)):
            value = struct.unpack_from("<I", data, offset)[0] + extra
            struct.pack_into("<I", data, offset, value)
        size_of_image = struct.unpack_from("<I", data, opt + 56)[0]
        struct.pack_into("<I", data, opt + 56,
                         (size_of_image + file_extra + image_extra + 0xFFF) & ~0xFFF)
        path = os.path.join(tmp, "grown.efi")
        marker = len(data) + file_extra - 8
        with open(path, "wb") as f:
            f.write(data)
            f.seek(marker)  # the rest stays a hole: a sparse file
            f.write(struct.pack("<Q", self.MARKER))
        return path, marker

    def test_image_sizes(self):
        cases = [
            # file bytes added, image bytes added, RAM, outcome, message
            # More than half the RAM: loaded where its file lies.
            (300 * MIB, 0, "512M", "returned", None),
            # Once memset ran past the end of RAM.
            (0, GIB, "1G", "firmware-error", "does not fit in RAM"),
            (600 * MIB, 0, "512M", "firmware-error",
             "is larger than the RAM (0x20000000 bytes)"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for file_extra, image_extra, ram, outcome, message in cases:
                with self.subTest(file_extra=file_extra, image_extra=image_extra):
                    path, marker = self.grown(tmp, file_extra, image_extra)
                    r = H.run(path, ram=ram, timeout=60, load_options="handoff")
                    self.assertEqual(r.outcome, outcome, r)
                    if message:
                        self.assertIn(message, r.log)
                        self.assertNotIn("test-app: hello", r.log)
                        continue
                    m = re.search(r"image at (0x\w+) \((0x\w+) bytes\)", r.log)
                    base = int(m.group(1), 16)
                    self.assertGreater(int(m.group(2), 16), H.parse_size(ram) // 2)
                    r = H.run(path, ram=ram, timeout=60,
                              load_options="peek=%x peek=%x" % (base + marker, base))
                    self.assertEqual(peeks(r)[base + marker], self.MARKER, r)
                    self.assertEqual(peeks(r)[base] & 0xFFFF, 0x5A4D, r)


class ImageCheckTest(unittest.TestCase):
    """Images that are not AArch64 UEFI applications are refused."""

    def patched(self, tmp, name, patch):
        data = bytearray(read(need(H.TEST_APP)))
        patch(data)
        path = os.path.join(tmp, name + ".efi")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_refused_images(self):
        def pe(data):
            return pecoff.Pe(data).pe_offset

        def put16(offset_of, value):
            return lambda d: struct.pack_into("<H", d, offset_of(d), value)

        def put32(offset_of, value):
            return lambda d: struct.pack_into("<I", d, offset_of(d), value)

        cases = [
            ("no-mz", put16(lambda d: 0, 0x1234), "no MZ signature"),
            ("machine", put16(lambda d: pe(d) + 4, 0x8664), "machine 0x8664"),
            ("subsystem", put16(lambda d: pe(d) + 24 + 68, 11), "subsystem 11"),
            ("alignment", put32(lambda d: pe(d) + 24 + 32, 0x200),
             "section alignment 0x200"),
            ("truncated", lambda d: d.__delitem__(slice(0x1800, None)),
             "outside the 0x1800-byte file"),
            # The last section may end short of its raw size by less than
            # the file alignment (0x200), as unpadded gnu-efi images do.
            ("short-by-0x1ff", lambda d: d.__delitem__(slice(-0x1FF, None)),
             None),
            ("short-by-0x200", lambda d: d.__delitem__(slice(-0x200, None)),
             "lies outside the"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, patch, message in cases:
                with self.subTest(name):
                    r = H.run(self.patched(tmp, name, patch), ram="1G",
                              load_address=16 * MIB, timeout=30)
                    if message is None:
                        self.assertEqual(r.outcome, "returned", r)
                        self.assertIn("ends 0x1ff bytes past the end of the file",
                                      r.log)
                        continue
                    self.assertEqual(r.outcome, "firmware-error", r)
                    self.assertIn(message, r.log)
                    self.assertNotIn("test-app: hello", r.log)

    def test_load_address_must_be_aligned(self):
        r = app("", load_address=16 * MIB + 0x200)
        self.assertEqual(r.outcome, "firmware-error", r)
        self.assertIn("not aligned", r.log)


class LoaderTest(unittest.TestCase):
    """The loader image, as a user sees it on the emulated board's console."""

    GREETING = "EFI Q9::Bootstrap\r\n\r"
    NO_RSDP = "No RSDP found in EFI system table\r\n\r"
    NO_PLATFORM = "No platform found, hangup."
    PROMPT = H.PROMPT

    def boot(self, **kw):
        return H.run(need(H.LOADER_IMAGE), timeout=60, until=self.NO_PLATFORM,
                     keys=[H.Key(self.PROMPT, b"x")], **kw)

    def check_boot(self, r, acpi):
        start = r.log.index(self.GREETING)  # the greeting comes first
        tail = r.log[start:]
        firmware_console = self.GREETING
        if acpi == "none":
            self.assertTrue(tail[len(self.GREETING):].startswith(self.NO_RSDP), r)
            firmware_console += self.NO_RSDP
        else:
            self.assertNotIn("No RSDP", r.log)
        if r.outcome == "until":
            return  # no board: everything stays on the firmware console
        # The board was selected: the boot ends in the reboot prompt, a key
        # resets the board, and only the greeting went through ConOut.
        self.assertEqual(r.outcome, "reset", r)
        self.assertIn(self.PROMPT, r.log)
        self.assertIn(H.REBOOTING, r.log)
        self.assertEqual(r.conout_chars, len(firmware_console), r)

    def test_greeting_acpi_and_end_of_boot(self):
        cases = [(GIB, "2G", "both"), (16 * MIB, "1G", "both"),
                 (GIB, "2G", "none"), (16 * MIB, "1G", "none"),
                 (16 * MIB, "1G", "1.0"), (16 * MIB, "1G", "2.0")]
        for load_address, ram, acpi in cases:
            with self.subTest(load_address=hex(load_address), acpi=acpi):
                r = self.boot(load_address=load_address, ram=ram, acpi=acpi)
                self.assertIn(r.outcome, ("until", "reset"), r)
                self.check_boot(r, acpi)

    def test_greeting_at_el2(self):
        r = self.boot(load_address=16 * MIB, ram="1G", acpi="both", el2=True)
        self.assertIn(r.outcome, ("until", "reset"), r)
        self.check_boot(r, "both")

    def test_fault_in_the_loader_is_reported(self):
        # A breakpoint as the loader's first instruction (entry at 0x1000).
        data = bytearray(read(need(H.LOADER_IMAGE)))
        struct.pack_into("<I", data, 0x1000, 0xD4200000 | (0x77 << 5))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "broken.efi")
            with open(path, "wb") as f:
                f.write(data)
            r = H.run(path, ram="1G", load_address=16 * MIB, timeout=30)
        self.assertEqual(r.outcome, "exception", r)
        self.assertEqual(r.registers["elr"], 16 * MIB + 0x1000)
        self.assertEqual(r.registers["esr"], (0x3C << 26) | (1 << 25) | 0x77)


class VirtBoardTest(unittest.TestCase):
    """The harness boots an image on the virt board under both firmwares."""

    def test_test_app_under_edk2_and_u_boot(self):
        for board in ("virt-edk2", "virt-uboot"):
            with self.subTest(board=board):
                r = H.run(need(H.TEST_APP), board=board, timeout=120,
                          until="test-app: returning 0")
                self.assertEqual(r.outcome, "until", r)
                self.assertIn("test-app: hello", r.log)


if __name__ == "__main__":
    unittest.main()
