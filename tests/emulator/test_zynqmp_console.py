"""The ZynqMP board's serial console on the emulated ZCU102, with the
project's test firmware.

The loader image is run as built, without boot modules, so the start-up
sequence greets through the firmware console, selects the board, whose
Cadence UART driver takes over the console, and then stops in the check of
the boot data: a panic, the reboot prompt, a key, the board reset.

The firmware counts the characters that went through its ConOut and reports
the count at the end of the run; everything after the greeting must come
from the loader's own driver, so the count stays at the greeting's length.
The reset is reported by the firmware only for 0xDF0D written to 0xF8000008
and then 1 to 0xF8000200, as 32-bit stores in that order.
"""

import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

GREETING = "EFI Q9::Bootstrap"
PANIC = "bootstrap ELF file post-processing did not run"
PROMPT = "Key press reboots..."
# What the driver sends from the panic to the reset: the message with its
# line feed, the prompt in bold, and "Rebooting." with two line feeds, each
# line feed after a carriage return.
FATAL_TAIL = (PANIC + "\r\n\r\n\x1b[1m" + PROMPT + "\x1b[m\r\nRebooting.\r\n\r\n")
RESET_LINE = "fw: reset requested (0xdf0d to 0xf8000008, then 1 to 0xf8000200)"

# Generous bounds for reaching a point of the run; a fast machine gets there
# in seconds. A run that does not is a hang.
RUN_TIMEOUT = 120
# How long the prompt is watched for a reset that must not come.
WATCH_AFTER_PROMPT = 5


def run_without_key(image, **options):
    """Boots image, waits for the reboot prompt and then watches the serial
    log for WATCH_AFTER_PROMPT seconds without sending anything. Returns the
    log and whether QEMU was still running at the end; QEMU is always killed."""
    tmp = tempfile.mkdtemp(prefix="q9emu-")
    proc = None
    log = b""
    try:
        cmd = harness.command_line(tmp, image, **options)
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=harness._die_with_parent)
        deadline = time.monotonic() + RUN_TIMEOUT
        watch_end = None
        while True:
            now = time.monotonic()
            end = watch_end if watch_end is not None else deadline
            if now >= end:
                break
            ready, _, _ = select.select([proc.stdout], [], [], min(end - now, 0.5))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                log += chunk
            if watch_end is None and PROMPT.encode() in log:
                watch_end = time.monotonic() + WATCH_AFTER_PROMPT
        return log.decode("latin-1"), proc.poll() is None
    finally:
        if proc is not None:
            harness._kill(proc)
            proc.stdin.close()
            proc.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)


class Zynqmp_console_test(unittest.TestCase):
    def test_panic_prompt_key_and_reset_through_the_board_uart(self):
        for el2 in (False, True):
            with self.subTest(el2=el2):
                r = harness.run(harness.LOADER_IMAGE, timeout=RUN_TIMEOUT, el2=el2,
                                keys=[harness.Key(PROMPT, b"k")])
                self.assertEqual(r.outcome, "reset", r)
                self.assertEqual(r.keys_sent, 1, r)
                log = r.log
                greeting = log.find(GREETING)
                tail = log.find(FATAL_TAIL)
                self.assertGreaterEqual(greeting, 0, r)
                self.assertGreater(tail, greeting, r)
                # From the greeting to the panic everything went through the
                # firmware's ConOut, and nothing else did: the panic, the
                # prompt and "Rebooting." came through the board's driver.
                self.assertEqual(log[greeting:tail].strip(), GREETING, r)
                self.assertEqual(r.conout_chars, tail - greeting, r)
                # The firmware's reset report follows the driver's last line.
                rest = log[tail + len(FATAL_TAIL):]
                self.assertEqual(rest.lstrip("\r\n").split("\r\n")[0], RESET_LINE, r)

    def test_without_a_key_the_prompt_keeps_waiting(self):
        log, running = run_without_key(harness.LOADER_IMAGE)
        self.assertIn(PANIC + "\r\n\r\n\x1b[1m" + PROMPT + "\x1b[m\r\n", log)
        self.assertNotIn("Rebooting.", log)
        self.assertNotIn("fw: end of run", log)
        self.assertTrue(running, "QEMU still running: the loader waits")


if __name__ == "__main__":
    unittest.main()
