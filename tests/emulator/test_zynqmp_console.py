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

import time
import unittest

import harness

GREETING = "EFI Q9::Bootstrap"
PANIC = "bootstrap ELF file post-processing did not run"
PROMPT = harness.PROMPT
# What the driver sends from the panic to the reset: the message with its
# line feed, the prompt in bold, and "Rebooting." with two line feeds, each
# line feed after a carriage return.
FATAL_TAIL = harness.fatal_tail(PANIC)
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
    prompt_at = []

    def watched_long_enough(log):
        if not prompt_at and PROMPT in log:
            prompt_at.append(time.monotonic())
        return bool(prompt_at) and time.monotonic() - prompt_at[0] >= WATCH_AFTER_PROMPT
    r = harness.run(image, timeout=RUN_TIMEOUT, stop=watched_long_enough, **options)
    # "until": the watch ended the run, QEMU had not ended by itself.
    return r.log, r.outcome == "until"


class Zynqmp_console_test(unittest.TestCase):
    def test_panic_prompt_key_and_reset_through_the_board_uart(self):
        for el2 in (False, True):
            with self.subTest(el2=el2):
                # The writes as the reset: the firmware's report of them is
                # the line behind the driver's last one.
                r = harness.run(harness.LOADER_IMAGE, timeout=RUN_TIMEOUT, el2=el2,
                                reset="writes", keys=[harness.Key(PROMPT, b"k")])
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
        self.assertIn(PANIC + "\r\n\r\n" + harness.BOLD_PROMPT + "\r\n", log)
        self.assertNotIn(harness.REBOOTING, log)
        self.assertNotIn("fw: end of run", log)
        self.assertTrue(running, "QEMU still running: the loader waits")


if __name__ == "__main__":
    unittest.main()
