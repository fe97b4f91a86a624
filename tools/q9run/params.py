"""The test firmware's run parameter block and exit codes.

The layout is pkg/bootstrap/server/src/include/fw_abi.h; the emulator tests
(test_zcu102_firmware) check these values against it.
"""

import re
import struct

from . import facts

PARAMS_ADDRESS = 0xFFFFF000
PARAMS_MAGIC = 0x4D52415057463951  # "Q9FWPARM"
PARAMS_VERSION = 3
PARAMS_LOAD_OPTIONS_SIZE = 256
PARAM_FLAG_RAM_REPEATS = 1 << 0
PARAM_FLAG_SELFTEST_FAULT = 1 << 1
PARAM_FLAG_TRACE_SERVICES = 1 << 2
ACPI_20 = 1 << 0
ACPI_10 = 1 << 1
# 0 in either field leaves the choice to the firmware's defaults
# (FW_DEFAULT_PROTECTION, FW_DEFAULT_RESET in fw_abi.h).
PROTECTION_CHOICES = {None: 0, False: 1, True: 2}
RESET_CHOICES = {None: 0, "writes": 1, "board": 2}
EXIT_CODES = {
    10: "returned",
    11: "reset",
    12: "exception",
    13: "watchdog",
    14: "unsupported-service",
    15: "firmware-error",
}
DEFAULT_STAGING = facts.number("zcu102.staging")
DEFAULT_LOAD_ADDRESS = facts.number("zcu102.load-address")

ACPI_CHOICES = {"both": ACPI_20 | ACPI_10, "2.0": ACPI_20, "1.0": ACPI_10,
                "none": 0}


def params_block(seed, load_address, staging_address, staging_size, ram_size,
                 ram_repeats, acpi, watchdog_ms, load_options, selftest_fault,
                 trace_services=False, protection=0, reset=0,
                 refuse_claims=(0, 0)):
    """The firmware's run parameter block (fw_abi.h: struct Fw_params).

    refuse_claims: (begin, end), the bytes whose pages the firmware will not
    hand out although its map shows them free; (0, 0) for none."""
    flags = (PARAM_FLAG_RAM_REPEATS if ram_repeats else 0) | \
            (PARAM_FLAG_SELFTEST_FAULT if selftest_fault else 0) | \
            (PARAM_FLAG_TRACE_SERVICES if trace_services else 0)
    options = load_options.encode("ascii")
    if len(options) >= PARAMS_LOAD_OPTIONS_SIZE:
        raise ValueError("load options too long")
    head = struct.pack("<QIIQQQQQIIIIIIQQ", PARAMS_MAGIC, PARAMS_VERSION, 0,
                       seed, load_address, staging_address, staging_size,
                       ram_size, acpi, watchdog_ms, flags, protection, reset, 0,
                       *refuse_claims)
    body = options.ljust(PARAMS_LOAD_OPTIONS_SIZE, b"\0")
    block = head + body
    return block[:12] + struct.pack("<I", len(block)) + block[16:]


def parse_range(text):
    """BEGIN-END, each number decimal or 0x hex, as a pair."""
    m = re.fullmatch(r"\s*(\w+)\s*-\s*(\w+)\s*", str(text))
    if not m:
        raise ValueError("bad range %r: want BEGIN-END" % text)
    begin, end = (int(v, 0) for v in m.groups())
    if end < begin:
        raise ValueError("range %r ends before it begins" % text)
    return begin, end


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", str(text))
    if not m:
        raise ValueError("bad size %r" % text)
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]
