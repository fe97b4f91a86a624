"""Boots an unchanged EFI application on QEMU's virt board under a real UEFI
firmware and returns what the serial console showed.

Firmwares: "edk2" (AAVMF code in read-only pflash, a writable copy of the
variable store in the second pflash) and "uboot" (U-Boot as -bios). Both find
the application as EFI/BOOT/BOOTAA64.EFI on a virtio FAT drive.

Every run is bounded: QEMU runs in its own process group, which is killed
when the run ends, whatever way it ends (stop condition met, timeout, QEMU
exit, exception in this process, interpreter exit, SIGTERM); should this
process be killed outright, the kernel kills QEMU with it. Python standard
library only.
"""

import atexit
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from typing import Callable, Optional

QEMU = "qemu-system-aarch64"
EDK2_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
FIRMWARES = ("edk2", "uboot")

_running = set()
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In the child before exec: the kernel kills QEMU when this process
    dies, even by SIGKILL (a test runner's timeout)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _kill_group(proc):
    """Kills QEMU's whole process group and reaps it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    _running.discard(proc)


@atexit.register
def _kill_all():
    for proc in list(_running):
        _kill_group(proc)


def _exit_on_sigterm(signum, frame):
    # Unwinds through boot()'s cleanup instead of dying with QEMU left running.
    raise SystemExit(128 + signum)


if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _exit_on_sigterm)


@dataclass
class Run:
    log: str            # serial output, escape sequences removed
    timed_out: bool     # the timeout ended the run
    exit_code: Optional[int]  # QEMU's status when it ended by itself, else None
    seconds: float


def firmware_args(firmware, tmp):
    if firmware == "edk2":
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(EDK2_VARS, vars_copy)
        return ["-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
                "-drive", f"if=pflash,format=raw,file={vars_copy}"]
    if firmware == "uboot":
        return ["-bios", UBOOT_BIN]
    raise ValueError(f"unknown firmware {firmware!r}")


def command_line(image, firmware, tmp, ram="4G"):
    boot_dir = os.path.join(tmp, "fat", "EFI", "BOOT")
    os.makedirs(boot_dir)
    shutil.copyfile(image, os.path.join(boot_dir, "BOOTAA64.EFI"))
    return ([QEMU, "-M", "virt", "-cpu", "cortex-a53", "-m", ram,
             "-nographic", "-nodefaults", "-monitor", "none", "-serial", "stdio",
             "-no-reboot"]
            + firmware_args(firmware, tmp)
            + ["-drive", f"if=virtio,format=raw,file=fat:rw:{os.path.join(tmp, 'fat')}"])


_ESCAPES = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[78()][0-9A-Za-z]?)")


def clean(raw):
    """Serial bytes as text: terminal escape sequences and CRs dropped."""
    return _ESCAPES.sub("", raw.decode("utf-8", "replace")).replace("\r", "")


def boot(image, firmware, timeout, stop: Callable[[str], bool] = lambda log: False) -> Run:
    """Runs image under firmware until stop(log) holds (asked at least twice a
    second), QEMU ends, or timeout seconds have passed."""
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="q9-virt-") as tmp:
        proc = subprocess.Popen(command_line(image, firmware, tmp), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True, preexec_fn=_die_with_parent)
        _running.add(proc)
        raw = b""
        timed_out = False
        exit_code = None
        try:
            while True:
                left = timeout - (time.monotonic() - start)
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        exit_code = proc.wait()
                        break
                    raw += chunk
                # Also asked when nothing arrives: a condition may depend on time.
                if stop(clean(raw)):
                    break
        finally:
            _kill_group(proc)
            proc.stdout.close()
    return Run(clean(raw), timed_out, exit_code, time.monotonic() - start)
