"""The built loader image, unchanged, started by two real UEFI firmwares
(edk2 and U-Boot) on QEMU's virt board.

Each firmware must find the image on the FAT drive and start it; the loader
greets through the firmware's console. What follows depends on the platform
table. The build's second image, the same loader with an empty table, must
say "No platform found, hangup." (through printf and the firmware console)
and hang: after the greeting the serial log is watched for a while. The real
image has the ZynqMP board, which accepts any machine and takes the console
to its UART, which virt does not have, so nothing more is visible; the image
carries no boot data, so its start-up check fails and the fatal path ends in
a reset through the firmware, which QEMU (run with -no-reboot) turns into its
exit. Either way the loader must never return to the firmware nor crash,
which the firmware's own signs would show.
"""

import os
import re
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import virt_firmware

ARM64_DIR = os.environ.get("Q9_ARM64_DIR", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "arm64"))
LOADER_DIR = os.path.join(ARM64_DIR, "pkg", "bootstrap", "server")
# image file: whether the platform table is empty
IMAGES = {"bootstrap.efi": False, "bootstrap-noplatform.efi": True}

GREETING = "EFI Q9::Bootstrap"
NO_PLATFORM = "No platform found, hangup."
NO_RSDP = "No RSDP found in EFI system table"

# Limit for the firmware to reach the loader's greeting (a hang before it fails).
BOOT_TIMEOUT = 240
# How long the log is watched after the greeting.
WATCH_AFTER_GREETING = 8

# What each firmware prints when an application returns to it or faults.
FIRMWARE_SIGNS = {
    "edk2": {
        "returned": re.compile(r"BdsDxe: (loading|starting|failed to start) Boot|Shell>"),
        "exception": re.compile(r"Synchronous Exception|SError|Unhandled Exception"),
        "acpi": True,   # edk2 on virt publishes ACPI tables
    },
    "uboot": {
        "returned": re.compile(r"EFI LOAD FAILED|## Application failed|^=> ", re.M),
        "exception": re.compile(r"\"Synchronous Abort\" handler|\"SError\" handler|Resetting CPU"),
        "acpi": False,  # U-Boot on virt hands over a device tree only
    },
}


class Watch:
    """Stop condition: a verdict is possible once a failure sign appeared or
    the log has been watched long enough after the greeting (also after the
    no-platform line: the loader must stay in its hang). A run that is to
    end in a reset is watched until QEMU ends it."""

    def __init__(self, signs, until_reset):
        self.signs = signs
        self.until_reset = until_reset
        self.greeted_at = None
        self.watched_long_enough = False

    def __call__(self, log):
        at = log.find(GREETING)
        if at < 0:
            return False
        if self.greeted_at is None:
            self.greeted_at = time.monotonic()
        after = log[at:]
        if self.signs["returned"].search(after) or self.signs["exception"].search(after):
            return True
        self.watched_long_enough = time.monotonic() - self.greeted_at >= WATCH_AFTER_GREETING
        return self.watched_long_enough and not self.until_reset


class VirtFirmwareTest(unittest.TestCase):
    def test_loader_starts_under_each_firmware(self):
        runs = [(image, firmware) for image in IMAGES for firmware in FIRMWARE_SIGNS]
        for image, _ in runs:
            self.assertTrue(os.path.isfile(os.path.join(LOADER_DIR, image)), f"{image} not built")

        def boot(image, firmware):
            watch = Watch(FIRMWARE_SIGNS[firmware], until_reset=not IMAGES[image])
            run = virt_firmware.boot(os.path.join(LOADER_DIR, image), firmware, BOOT_TIMEOUT, watch)
            return run, watch

        # Two at a time: each run mostly waits for its firmware.
        with ThreadPoolExecutor(max_workers=2) as pool:
            results = list(pool.map(lambda r: boot(*r), runs))
        for (image, firmware), (run, watch) in zip(runs, results):
            with self.subTest(image=image, firmware=firmware):
                self.check_run(run, FIRMWARE_SIGNS[firmware], watch, IMAGES[image])

    def check_run(self, run, signs, watch, no_platform_expected):
        context = f"\n--- serial log ---\n{run.log[-4000:]}\n------------------"
        at = run.log.find(GREETING)
        self.assertGreaterEqual(at, 0, "no greeting" + context)
        before, after = run.log[:at], run.log[at + len(GREETING):]
        self.assertNotIn(GREETING, before)

        if signs["acpi"]:
            self.assertNotIn(NO_RSDP, after, "ACPI table not found" + context)
        else:
            self.assertIn(NO_RSDP, after.split(NO_PLATFORM)[0], context)

        self.assertIsNone(signs["exception"].search(after), "loader faulted" + context)
        self.assertIsNone(signs["returned"].search(after),
                          "loader returned to the firmware" + context)
        if no_platform_expected:
            self.assertIsNone(run.exit_code, "the machine stopped or reset" + context)
            self.assertTrue(watch.watched_long_enough,
                            "the run ended before the watch after the greeting" + context)
            self.assertIn(NO_PLATFORM + "\n", after, context)
            self.assertEqual(after.split(NO_PLATFORM)[1].strip(), "",
                             "output after the hang" + context)
        else:
            # Nothing more is visible once the board owns the console; the
            # fatal start-up check ends in the firmware's reset.
            self.assertNotIn(NO_PLATFORM, after, context)
            self.assertFalse(run.timed_out, "no reset" + context)
            self.assertEqual(run.exit_code, 0, "the machine did not reset" + context)


if __name__ == "__main__":
    unittest.main()
