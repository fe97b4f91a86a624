"""The emulator tests' view of the runner (tools/q9run): every emulator test
boots through run(), which is q9run's, with the firmware and images of the
build tree under test. Board command lines, parameter encoding, supervision
and outcomes are documented in q9run's modules.

By hand, `python3 tests/emulator/harness.py IMAGE [options]` is the
q9boot-qemu command on this build tree.
Python 3 standard library only.
"""

import os
import sys
import time

SOURCE_DIR = os.environ.get(
    "Q9_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("Q9_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(BUILD_DIR, "arm64"))

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from q9run import locate, pack  # noqa: E402
from q9run.boards import command_line  # noqa: E402,F401
from q9run.locate import QEMU, EDK2_CODE, EDK2_VARS, UBOOT_BIN  # noqa: E402,F401
from q9run.outcomes import (BOLD_PROMPT, PROMPT, REBOOTING, Result, exit_status,  # noqa: E402,F401
                            fatal_tail)
from q9run.params import *  # noqa: E402,F401,F403
from q9run.supervise import Key, run as _run, timeout_scale  # noqa: E402,F401

# Where things are in the AArch64 tree.
FIRMWARE_DIR = os.path.join(ARM64_DIR, "test-firmware", "zcu102")
FIRMWARE = os.path.join(FIRMWARE_DIR, "fw.elf")
TEST_APP = os.path.join(FIRMWARE_DIR, "test-app.efi")
LOADER_IMAGE = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server",
                            pack.LOADERS["zcu102"])
# The loader of the virt boards: RAM and console from the firmware.
GENERIC_LOADER_IMAGE = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server",
                                    pack.LOADERS["virt"])
locate.set_firmware_dir(FIRMWARE_DIR)

# edk2 on QEMU's virt board now and then stops before it has even found the
# image: its log ends at the screen set-up, QEMU idles, and nothing of the
# project's has run. A run whose edk2 prints nothing for EDK2_STALL_SECONDS
# before it begins to load the image is made again, twice at most; a run
# that stops after edk2 began to load the image still fails.
EDK2_LOADING = "BdsDxe: loading"
EDK2_STALL_SECONDS = 30
FIRMWARE_STALL_RETRIES = 2


class _Edk2_stall:
    """A stop function for run(): true once edk2 has been silent too long
    before loading the image, or when the caller's own stop says so."""

    def __init__(self, caller_stop):
        self.caller_stop = caller_stop
        self.length = -1
        self.since = time.monotonic()
        self.stalled = False

    def __call__(self, text):
        if self.caller_stop and self.caller_stop(text):
            return True
        if EDK2_LOADING in text:
            return False
        now = time.monotonic()
        if len(text) != self.length:
            self.length, self.since = len(text), now
        elif now - self.since > EDK2_STALL_SECONDS * timeout_scale():
            self.stalled = True
        return self.stalled


def run(image, board="zcu102", **options):
    """q9run's run(), with the retries above for edk2."""
    if board != "virt-edk2":
        return _run(image, board=board, **options)
    caller_stop = options.pop("stop", None)
    for attempt in range(FIRMWARE_STALL_RETRIES + 1):
        stall = _Edk2_stall(caller_stop)
        r = _run(image, board=board, stop=stall, **options)
        if not stall.stalled:
            return r
        print("\n%s: edk2 stopped before loading the image; %s" % (
            os.path.basename(image),
            "once more" if attempt < FIRMWARE_STALL_RETRIES else "giving up"),
            flush=True)
    r.outcome = "timeout"
    return r


def main(argv=None):
    from q9run import cli
    return cli.main(argv)


if __name__ == "__main__":
    raise SystemExit(main())
