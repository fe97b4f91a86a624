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

SOURCE_DIR = os.environ.get(
    "Q9_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("Q9_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(BUILD_DIR, "arm64"))

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from q9run import locate  # noqa: E402
from q9run.boards import command_line  # noqa: E402,F401
from q9run.locate import QEMU, EDK2_CODE, EDK2_VARS, UBOOT_BIN  # noqa: E402,F401
from q9run.outcomes import Result, exit_status  # noqa: E402,F401
from q9run.params import *  # noqa: E402,F401,F403
from q9run.supervise import Key, run as _run  # noqa: E402,F401

# Where things are in the AArch64 tree.
FIRMWARE_DIR = os.path.join(ARM64_DIR, "test-firmware", "zcu102")
FIRMWARE = os.path.join(FIRMWARE_DIR, "fw.elf")
TEST_APP = os.path.join(FIRMWARE_DIR, "test-app.efi")
LOADER_IMAGE = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server",
                            "bootstrap.efi")
locate.set_firmware_dir(FIRMWARE_DIR)

# edk2 on QEMU's virt board now and then stops under heavy load of the host
# before it has even found the image: its log ends at the screen set-up, and
# nothing of the project's has run. Such a run is made again, twice at most;
# a run that stops after edk2 began to load the image still fails.
EDK2_LOADING = "BdsDxe: loading"
FIRMWARE_STALL_RETRIES = 2


def run(image, board="zcu102", **options):
    """q9run's run(), with the retries above for edk2."""
    for attempt in range(FIRMWARE_STALL_RETRIES + 1):
        r = _run(image, board=board, **options)
        if not (board == "virt-edk2" and r.outcome == "timeout"
                and EDK2_LOADING not in r.log):
            break
        print("\n%s: edk2 stopped before loading the image; %s" % (
            os.path.basename(image),
            "once more" if attempt < FIRMWARE_STALL_RETRIES else "giving up"),
            flush=True)
    return r


def main(argv=None):
    from q9run import cli
    return cli.main(argv)


if __name__ == "__main__":
    raise SystemExit(main())
