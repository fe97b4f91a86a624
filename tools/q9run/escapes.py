"""Terminal escape sequences out of serial text: the one stripper of the
runner and of the emulator tests.

The loader prints its reboot prompt in bold; U-Boot saves and restores the
cursor (ESC 7, ESC 8) and edk2 clears the screen and selects character sets
(ESC ( B). A sequence is either a control sequence, ESC [ then parameter
bytes (0x30-0x3f), intermediate bytes (0x20-0x2f) and one final byte
(0x40-0x7e), or ESC, intermediate bytes and one final byte (0x30-0x7e but
"[", which begins a control sequence).
Python 3 standard library only.
"""

import re

ESCAPES = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|[ -/]*[0-Z\\-~])")
# A sequence cut off at the end of what has arrived so far.
ESCAPE_BEGUN = re.compile(rb"\x1b(?:\[[0-?]*)?[ -/]*$")


def strip_escapes(text):
    """text without terminal escape sequences."""
    return ESCAPES.sub("", text)


def clean(text):
    """Serial text as lines compare: escape sequences and CRs dropped."""
    return strip_escapes(text).replace("\r", "")


class Escape_filter:
    """A binary stream that passes what is written to it on to `out`
    without terminal escape sequences, also when one arrives in pieces."""

    def __init__(self, out):
        self.out = out
        self.held = b""

    def write(self, data):
        data = self.held + bytes(data)
        m = ESCAPE_BEGUN.search(data)
        self.held = data[m.start():] if m else b""
        data = data[:m.start()] if m else data
        self.out.write(strip_escapes(data.decode("latin-1")).encode("latin-1"))

    def flush(self):
        self.out.flush()

    def close(self):
        """Drops a sequence the end of the run cut off (the runner may stop
        QEMU between the ESC of the reboot prompt and the rest): it is no
        text, and a lone ESC is what the filter keeps out of files."""
        self.held = b""
        self.out.flush()
