"""Boots an unchanged EFI application on QEMU's virt board under a real UEFI
firmware and returns what the serial console showed.

Firmwares: "edk2" (AAVMF code in read-only pflash, a writable copy of the
variable store in the second pflash) and "uboot" (U-Boot as -bios). Both find
the application as EFI/BOOT/BOOTAA64.EFI on a virtio FAT drive. The run is
the runner's (q9run, through harness), which bounds it and always kills QEMU.
Python standard library only.
"""

import time
from dataclasses import dataclass
from typing import Callable, Optional

import harness
from q9run import escapes  # tools/, on the path through harness

FIRMWARES = ("edk2", "uboot")


@dataclass
class Run:
    log: str            # serial output, escape sequences removed
    timed_out: bool     # the timeout ended the run
    exit_code: Optional[int]  # QEMU's status when it ended by itself, else None
    seconds: float


def clean(raw):
    """Serial bytes as text: terminal escape sequences and CRs dropped."""
    return escapes.clean(raw.decode("utf-8", "replace"))


def boot(image, firmware, timeout, stop: Callable[[str], bool] = lambda log: False) -> Run:
    """Runs image under firmware until stop(log) holds (asked at least twice a
    second), QEMU ends, or timeout seconds have passed."""
    if firmware not in FIRMWARES:
        raise ValueError(f"unknown firmware {firmware!r}")
    start = time.monotonic()
    r = harness.run(image, board="virt-" + firmware, ram="4G", timeout=timeout,
                    stop=lambda text: stop(clean(text.encode("latin-1"))))
    return Run(clean(r.log.encode("latin-1")), r.outcome == "timeout", r.exit_code,
               time.monotonic() - start)
