"""The formats' constants as the headers in pkg/bootstrap/server/src/include/
define them, so that the tests read them from there instead of keeping
copies: header(name) maps each `constexpr` number or string, each
enumerator and each numeric #define of the header to its value, as
tools/header_constants.py reads them; firmware_header() does the same for
the test firmware's fw_abi.h (beside them).
"""

import functools
import os

import harness
import header_constants  # tools/, on the path through harness

INCLUDE_DIR = os.path.join(harness.SOURCE_DIR, "pkg", "bootstrap", "server", "src",
                           "include")

FIRMWARE_HEADER = os.path.join(INCLUDE_DIR, "fw_abi.h")


def header(name):
    return _read(os.path.join(INCLUDE_DIR, name))


def firmware_header():
    return _read(FIRMWARE_HEADER)


@functools.lru_cache(maxsize=None)
def _read(path):
    return header_constants.values(path)
