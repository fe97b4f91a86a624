"""The formats' constants as the headers in pkg/bootstrap/server/src/include/
define them, so that the tests read them from there instead of keeping
copies: header(name) maps each `constexpr` number or string, each
enumerator and each numeric #define of the header to its value;
firmware_header() does the same for the test firmware's fw_abi.h.
"""

import functools
import os
import re

import harness

INCLUDE_DIR = os.path.join(harness.SOURCE_DIR, "pkg", "bootstrap", "server", "src",
                           "include")

_NUMBER = r"(0x[0-9A-Fa-f]+|\d+)[uUlL]*"
_CONSTANT = re.compile(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*" + _NUMBER + r"\s*;")
_SHIFTED = re.compile(r"constexpr\s+[\w:]+\s+(\w+)\s*=\s*1u?\s*<<\s*(\d+)\s*;")
_STRING = re.compile(r"constexpr\s+char\s+(\w+)\[\w*\]\s*=\s*\"((?:[^\"\\]|\\.)*)\"\s*;")
_DEFINE = re.compile(r"^#define\s+(\w+)\s+\(?" + _NUMBER + r"\)?\s*(?://.*|/\*.*)?$", re.M)
_ENUMERATOR = re.compile(r"^\s*(\w+)\s*=\s*" + _NUMBER + r"\s*,?\s*(?://.*)?$", re.M)


FIRMWARE_HEADER = os.path.join(harness.SOURCE_DIR, "test-firmware", "zcu102", "include",
                               "fw_abi.h")


def header(name):
    return _read(os.path.join(INCLUDE_DIR, name))


def firmware_header():
    return _read(FIRMWARE_HEADER)


@functools.lru_cache(maxsize=None)
def _read(path):
    with open(path) as f:
        text = f.read()
    values = {m.group(1): int(m.group(2), 0) for m in _ENUMERATOR.finditer(text)}
    values.update({m.group(1): int(m.group(2), 0) for m in _DEFINE.finditer(text)})
    values.update({m.group(1): int(m.group(2), 0) for m in _CONSTANT.finditer(text)})
    values.update({m.group(1): 1 << int(m.group(2)) for m in _SHIFTED.finditer(text)})
    values.update({m.group(1): m.group(2) for m in _STRING.finditer(text)})
    return values
