"""Reading a run's serial log: how it ended, and the runner's exit status.

Outcomes (Result.outcome):
  "returned"   the application returned to the test firmware (Result.status)
  "reset"      the board reset was requested with the right register writes
  "exception"  the firmware took an exception (Result.registers)
  "watchdog"   the firmware watchdog expired
  "unsupported-service"  the application called a firmware service the
               test firmware does not provide (Result.detail: its name)
  "firmware-error"  the test firmware refused the run (Result.detail)
  "exit"       QEMU ended on its own (semihosting exit of a payload, or the
               virt board's reset with -no-reboot, then Result.guest_reset):
               Result.exit_code; negative when a signal ended QEMU
  "fatal"      the loader stopped at its reboot prompt and the run was ended
               there (Result.fatal: the loader's message)
  "until"      the text given as until= appeared; QEMU was stopped
  "timeout"    none of the above within the timeout: a hang
"""

import re
import signal
from dataclasses import dataclass, field
from typing import List, Optional

from .params import EXIT_CODES

# How the loader ends a fatal stop (support.cc: reboot_prompt): an empty
# line, the prompt in bold, a key, "Rebooting." and an empty line, each line
# feed behind a carriage return. Held to the loader's text by
# tests/emulator/test_kept_copies.py.
PROMPT = "Key press reboots..."
BOLD_PROMPT = "\x1b[1m" + PROMPT + "\x1b[m"
REBOOTING = "Rebooting."


def fatal_tail(message):
    """What the console shows of a fatal stop, from its message to the reset."""
    return message + "\r\n\r\n" + BOLD_PROMPT + "\r\n" + REBOOTING + "\r\n\r\n"


END_LINE = re.compile(
    r"fw: end of run: (?P<outcome>[a-z-]+)(?: (?P<detail>[^\r\n]*?))?"
    r" conout-chars=(?P<chars>\d+)\r?\n")
EXCEPTION_LINE = re.compile(
    r"fw: exception: (?P<kind>[^\r\n]*?) ESR=(?P<esr>0x[0-9a-f]+)"
    r" ELR=(?P<elr>0x[0-9a-f]+) FAR=(?P<far>0x[0-9a-f]+)")
# What U-Boot and edk2 print when they take an exception.
VIRT_EXCEPTION = re.compile(r"\"Synchronous Abort\" handler|Synchronous Exception at")
FIRMWARE_ERROR_LINE = re.compile(r"fw: error: (?P<reason>[^\r\n]*)")
# Terminal escape sequences: control sequences (ESC [ ... final byte) and
# the two-character ones (U-Boot saves and restores the cursor: ESC 7, ESC 8).
_ESCAPES = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|[^\[])")
# An escape sequence cut off at the end of what has arrived so far.
_ESCAPE_BEGUN = re.compile(rb"\x1b(?:\[[0-?]*[ -/]*)?$")

# The runner's exit statuses besides the payload's own (man/q9boot-qemu.1.md).
STATUS_FATAL = 20
STATUS_EXCEPTION = 21
STATUS_WATCHDOG = 22
STATUS_TIMEOUT = 23
STATUS_RESET = 24
STATUS_RETURNED = 25
STATUS_FIRMWARE_ERROR = 26
STATUS_QEMU_FAILED = 27
STATUS_QEMU_KILLED = 28


@dataclass
class Result:
    outcome: str
    log: str
    command: List[str]
    exit_code: Optional[int] = None
    status: Optional[int] = None          # "returned": the EFI status
    detail: str = ""                      # rest of the firmware's end line
    registers: dict = field(default_factory=dict)  # "exception"
    conout_chars: Optional[int] = None    # characters that went via ConOut
    keys_sent: int = 0
    stderr: str = ""                      # QEMU's own messages
    fatal: Optional[str] = None           # the loader's message at its prompt
    guest_reset: bool = False             # QEMU reported a reset or power-off
    pcrs: Optional[dict] = None           # --tpm: {bank: [PCR 0..23 hex]} after the run
    tpm_error: str = ""                   # --tpm: why the PCRs could not be read

    def __str__(self):
        return ("outcome=%s exit=%s detail=%r\n--- serial log ---\n%s\n"
                "--- QEMU stderr ---\n%s" % (self.outcome, self.exit_code,
                                             self.detail, self.log,
                                             self.stderr))


def firmware_outcome(log, exit_code):
    """The test firmware's end-of-run line, read into Result fields."""
    m = None
    for m in END_LINE.finditer(log):
        pass
    if not m:
        return None
    result = {"outcome": m.group("outcome"), "detail": m.group("detail") or "",
              "conout_chars": int(m.group("chars"))}
    if result["outcome"] == "returned":
        result["status"] = int(result["detail"].split("=")[1], 16)
    if result["outcome"] == "exception":
        e = EXCEPTION_LINE.search(log)
        if e:
            result["registers"] = {"kind": e.group("kind"),
                                   "esr": int(e.group("esr"), 16),
                                   "elr": int(e.group("elr"), 16),
                                   "far": int(e.group("far"), 16)}
    if result["outcome"] == "firmware-error" and not result["detail"]:
        reasons = FIRMWARE_ERROR_LINE.findall(log)
        if reasons:
            result["detail"] = reasons[-1].strip()
    expected = [c for c, name in EXIT_CODES.items()
                if name == result["outcome"]]
    if exit_code is not None and expected and exit_code != expected[0]:
        result["detail"] += " (exit code %d does not match)" % exit_code
        result["outcome"] = "firmware-error"
    return result


def fatal_message(log):
    """The loader's message before its (first) reboot prompt, or None.

    The message is the line that starts with "fatal:" among the last lines
    before the prompt, with its indented continuation lines (the loader may
    dump its region lists below it); else the last line before the prompt."""
    at = log.find(PROMPT)
    if at < 0:
        return None
    lines = [l.rstrip() for l in _ESCAPES.sub("", log[:at]).replace("\r", "").split("\n")]
    lines = [l for l in lines if l.strip()]
    if not lines:
        return ""
    for i in range(len(lines) - 1, max(-1, len(lines) - 40), -1):
        if lines[i].startswith("fatal:"):
            text = [lines[i][len("fatal:"):].strip()]
            for more in lines[i + 1:]:
                if not more.startswith("       "):
                    break
                text.append(more.strip())
            return _with_cause(" ".join(text), lines[:i])
    return _with_cause(lines[-1].strip(), lines[:-1])


def _with_cause(message, before):
    """A message whose cause the loader printed on lines of its own before
    it: the two regions of a "region overlap"."""
    if message != "region overlap":
        return message
    new = stored = None
    for line in before:
        head, _, region = line.partition("\t")
        if head.strip().startswith("New region for list"):
            new, stored = region, None
        elif head.strip() == "overlaps with:" and new is not None:
            stored = region
    if new is None or stored is None:
        return message
    return "%s: %s overlaps with %s" % (message, _one_line(new), _one_line(stored))


def _one_line(region):
    """A region as the loader prints it, without its column padding."""
    return re.sub(r"([\[{]) +", r"\1", " ".join(region.split()))


def strip_escapes(text):
    """text without terminal escape sequences (the loader's reboot prompt is
    printed in bold)."""
    return _ESCAPES.sub("", text)


class Escape_filter:
    """A binary stream that passes what is written to it on to `out`
    without terminal escape sequences, also when one arrives in pieces."""

    def __init__(self, out):
        self.out = out
        self.held = b""

    def write(self, data):
        data = self.held + bytes(data)
        m = _ESCAPE_BEGUN.search(data)
        self.held = data[m.start():] if m else b""
        data = data[:m.start()] if m else data
        self.out.write(_ESCAPES.sub("", data.decode("latin-1")).encode("latin-1"))

    def flush(self):
        self.out.flush()

    def close(self):
        """Drops a sequence the end of the run cut off (the runner may stop
        QEMU between the ESC of the reboot prompt and the rest): it is no
        text, and a lone ESC is what the filter keeps out of files."""
        self.held = b""
        self.out.flush()


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def exit_status(result):
    """The runner's exit status for a run: the payload's own status when it
    ended the run through semihosting, else one of the STATUS_ values."""
    o = result.outcome
    if o == "fatal" or (o == "reset" and result.fatal is not None):
        return STATUS_FATAL
    if o == "exception":
        return STATUS_EXCEPTION
    if o == "watchdog":
        return STATUS_WATCHDOG
    if o == "timeout":
        return STATUS_TIMEOUT
    if o == "reset":
        return STATUS_RESET
    if o == "returned":
        return STATUS_RETURNED
    if o in ("firmware-error", "unsupported-service"):
        return STATUS_FIRMWARE_ERROR
    if o == "exit":
        if result.fatal is not None:
            return STATUS_FATAL
        if result.exit_code is not None and result.exit_code < 0:
            return STATUS_QEMU_KILLED
        if VIRT_EXCEPTION.search(result.log):
            return STATUS_EXCEPTION
        if result.guest_reset:
            return STATUS_RESET
        if result.exit_code is None or (result.exit_code != 0 and not result.log
                                        and result.stderr):
            return STATUS_QEMU_FAILED
        return result.exit_code
    return STATUS_FIRMWARE_ERROR  # "until": not a run the runner makes


def describe(result):
    """One line on how the run ended, for a person."""
    o = result.outcome
    if o == "fatal" or (result.fatal is not None and o in ("reset", "exit")):
        return "fatal: %s" % result.fatal
    status = exit_status(result)
    if status == STATUS_QEMU_FAILED:
        return "QEMU failed (exit %s)" % result.exit_code
    if status == STATUS_QEMU_KILLED:
        return ("QEMU was killed by %s, not ended by the payload (SIGKILL "
                "often comes from the kernel's OOM killer: see dmesg)"
                % signal_name(-result.exit_code))
    if o == "exception" or (o == "exit" and VIRT_EXCEPTION.search(result.log)):
        return "the firmware took an exception" + (
            " (%s)" % result.registers["kind"] if result.registers else "")
    if o == "exit" and result.guest_reset:
        return "the board was reset"
    if o == "exit":
        return "the payload exited with status %d" % result.exit_code
    if o == "timeout":
        return "timeout: no end of the run within the time allowed"
    return strip_escapes(o + (" " + result.detail if result.detail else ""))
