"""Reading a run's serial log: how it ended, and the runner's exit status.

Outcomes (Result.outcome):
  "returned"   the application returned to the test firmware (Result.status),
               or with an error to a virt board's firmware (Result.detail:
               the firmware's line)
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

from .escapes import ESCAPES as _ESCAPES, Escape_filter, strip_escapes  # noqa: F401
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
# What U-Boot and edk2 print, a whole line, when an application returns an
# error to them (they go on to their next boot source).
VIRT_RETURNED = re.compile(r"## Application failed, r = \d+\r?\n|"
                           r"BdsDxe: failed to start Boot[^\r\n]*\r?\n")
FIRMWARE_ERROR_LINE = re.compile(r"fw: error: (?P<reason>[^\r\n]*)")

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
    """The loader's message where the boot stopped at its (first) reboot
    prompt, as it printed it; None when the log shows no prompt.

    The same rule as the planner's (q9image plan --stop-of LOG): of the
    lines before the prompt, the last one the loader printed as its message,
    not one of the lists it dumps below it (indented, under a "Regions of
    list" title) or a line of the test firmware's ("fw: "); with the
    indented continuation lines that follow it joined on; for a failed
    assertion the assertion's own line; for "region overlap" the two
    regions it printed before."""
    at = log.find(PROMPT)
    if at < 0:
        return None
    lines = [l.rstrip() for l in _ESCAPES.sub("", log[:at]).replace("\r", "").split("\n")]
    lines = [l for l in lines if l]
    i = len(lines)
    while i > 0 and _beside_the_message(lines[i - 1]):
        i -= 1
    if i == 0:
        return ""
    i -= 1
    if lines[i] == "Assertion" and i > 0:
        return lines[i - 1]
    message = lines[i]
    for more in lines[i + 1:]:
        if not more.startswith("       "):
            break
        message += " " + _one_line(more)
    return _with_cause(message, lines[:i])


def _beside_the_message(line):
    return line[0] in " \t" or line.startswith(("Regions of list ", "fw: "))


def shown_fatal(message):
    """A stop message as the runner's last line shows it, behind "fatal: "
    (the message without the one the loader may begin it with)."""
    return message[len("fatal:"):].lstrip() if message.startswith("fatal:") else message


def _with_cause(message, before):
    """A message whose cause the loader printed on lines of its own before
    it: the two regions of a "region overlap"."""
    if message != "region overlap":
        return message
    new = stored = None
    for line in before:
        head, tab, region = line.partition("\t")
        if not tab:
            continue
        head = _one_line(head)
        if head.startswith("New region for list"):
            new, stored = region, None
        elif head == "overlaps with:" and new is not None:
            stored = region
    if new is None or stored is None:
        return message
    return "%s: %s overlaps with %s" % (message, _one_line(new), _one_line(stored))


def _one_line(region):
    """A region as the loader prints it, without its column padding."""
    return re.sub(r"([\[{]) +", r"\1", " ".join(region.split()))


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
        return "fatal: %s" % shown_fatal(result.fatal)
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
