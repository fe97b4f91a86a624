"""The formats' constants as the headers in pkg/bootstrap/server/src/include/
define them, so that the tests read them from there instead of keeping
copies: header(name) maps each `constexpr` number or string and each
enumerator of the header to its value.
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
_ENUMERATOR = re.compile(r"^\s*(\w+)\s*=\s*" + _NUMBER + r"\s*,?\s*(?://.*)?$", re.M)


@functools.lru_cache(maxsize=None)
def header(name):
    with open(os.path.join(INCLUDE_DIR, name)) as f:
        text = f.read()
    values = {m.group(1): int(m.group(2), 0) for m in _ENUMERATOR.finditer(text)}
    values.update({m.group(1): int(m.group(2), 0) for m in _CONSTANT.finditer(text)})
    values.update({m.group(1): 1 << int(m.group(2)) for m in _SHIFTED.finditer(text)})
    values.update({m.group(1): m.group(2) for m in _STRING.finditer(text)})
    return values
