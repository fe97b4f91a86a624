"""Runs QEMU for one boot and always kills it.

run() builds the command line for the board, feeds keys to the serial input
when given texts appear, captures the serial log and QEMU's stderr, listens
to QEMU's events on the virt boards, enforces the timeout and kills QEMU's
process group however the run ends (also on SIGTERM and SIGHUP, at
interpreter exit, and, through the parent-death signal, when this process is
killed).

Timeouts wait on progress: the clock starts at the board's first output,
and QEMU gets as long again to produce it (a wait for gdb has no limit).
Q9_TIMEOUT_SCALE in the environment multiplies every timeout, for slow
machines; a hang still ends in "timeout".
"""

import atexit
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass

from . import locate, tpm as tpm_device
from .boards import command_line
from .outcomes import (PROMPT, VIRT_EXCEPTION, VIRT_RETURNED, Result,
                       fatal_message, firmware_outcome)

# After a virt firmware's exception report: time for the rest of its dump.
EXCEPTION_GRACE = 2.0


@dataclass
class Key:
    """Bytes sent to the serial input once `after` has appeared in the log
    (after the point where the previous key was sent), and `delay` seconds
    have passed since it appeared."""
    after: str
    data: bytes
    delay: float = 0.0


_live = set()


def _kill_all():
    for proc in list(_live):
        _kill(proc)


atexit.register(_kill_all)


def _on_signal(signum, frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def signals_held():
    """Holds SIGINT, SIGTERM and SIGHUP back while cleanup runs, so that a
    signal cannot cut it short; one that arrived meanwhile acts after it."""
    held = (signal.SIGINT,) + ENDING_SIGNALS
    try:
        before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    except (ValueError, OSError):
        before = None
    try:
        yield
    finally:
        if before is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)


def remove_folder(path):
    with signals_held():
        shutil.rmtree(path, ignore_errors=True)


# A terminated or hung-up process unwinds, so its finally blocks kill QEMU
# and remove the run's folders. A signal ignored on entry (nohup) stays so.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)
for _signum in ENDING_SIGNALS:
    try:
        if signal.getsignal(_signum) in (signal.SIG_DFL, None):
            signal.signal(_signum, _on_signal)
    except ValueError:
        pass  # imported outside the main thread; the death signal still works


def _die_with_parent(parent):
    """Runs in the child before exec: QEMU gets SIGKILL when this process
    dies, however it dies (ctest's timeout kill included); a parent gone
    before the request was made ends the child at once."""
    def arrange():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        except Exception:
            pass
        if os.getppid() != parent:
            os._exit(1)
    return arrange


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            try:
                pipe.close()
            except OSError:
                pass
    _live.discard(proc)


def timeout_scale():
    try:
        scale = float(os.environ.get("Q9_TIMEOUT_SCALE", "1"))
    except ValueError:
        scale = 1.0
    return scale if scale > 0 else 1.0


class _Events:
    """QEMU's machine protocol socket, read for the guest's reset or
    power-off: on the virt boards these end QEMU with status 0, as a
    payload's successful semihosting exit does."""

    def __init__(self, path):
        self.path = path
        self.sock = None
        self.buffer = b""
        self.shutdown = False

    def fds(self):
        self._connect()
        return [self.sock] if self.sock else []

    def _connect(self):
        if self.sock or not os.path.exists(self.path):
            return
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.path)
            s.sendall(b'{"execute": "qmp_capabilities"}\n')
        except OSError:
            s.close()
            return
        self.sock = s

    def read(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self.close()
            return
        self.buffer += chunk
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            try:
                event = json.loads(line).get("event")
            except ValueError:
                continue
            if event in ("SHUTDOWN", "RESET"):
                self.shutdown = True

    def drain(self):
        while self.sock and select.select([self.sock], [], [], 0.2)[0]:
            self.read()

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None


class _Boot:
    """One supervised QEMU run: the state of its watch loop and its steps."""

    def __init__(self, tmp, board, timeout, keys, until, echo, stop_at_fatal, stop, options):
        self.tmp, self.board, self.options = tmp, board, options
        self.keys, self.until, self.echo = list(keys), until, echo
        self.stop_at_fatal, self.stop = stop_at_fatal, stop
        self.proc = None
        self.events = None
        self.cmd = []
        self.log = bytearray()
        self.text = ""  # the log decoded; latin-1 maps each byte to one character
        self.errors = bytearray()
        self.sent = 0
        self.search_from = 0
        self.seen_at = None  # when the next key's text appeared
        self.exception_at = None  # when a virt firmware reported an exception
        self.returned = None  # a virt firmware's line on an application's error
        self.allowed = timeout * timeout_scale()
        self.deadline = None
        self.fds = []

    def start(self, image):
        """QEMU started for the board, in a process group of its own."""
        if self.board.startswith("virt"):
            self.events = _Events(os.path.join(self.tmp, "qmp.sock"))
            self.options["qmp"] = self.events.path
        self.cmd = command_line(self.tmp, image, board=self.board, **self.options)
        try:
            self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE,
                                         start_new_session=True,
                                         preexec_fn=_die_with_parent(os.getpid()))
        except FileNotFoundError:  # gone since command_line looked for it
            raise locate.Missing("%s is not installed: install the Debian package %s"
                                 % (self.cmd[0], locate.QEMU_PACKAGE))
        _live.add(self.proc)
        self.deadline = None if self.options.get("gdb") else time.monotonic() + self.allowed
        self.fds = [self.proc.stdout, self.proc.stderr]

    def watch(self):
        """Reads, answers and checks until the board's output ends or the
        run stops; the outcome when it stopped, None when the output ended."""
        while self.proc.stdout in self.fds:
            left = 0.5 if self.deadline is None else self.deadline - time.monotonic()
            if left <= 0:
                return "exception" if self.exception_at is not None else "timeout"
            self.read_ready(min(left, 0.5))
            self.send_due_keys()
            outcome = self.stop_reason()
            if outcome:
                return outcome
        return None

    def read_ready(self, wait):
        """What QEMU and its event socket have to say within wait seconds."""
        watched = self.fds + (self.events.fds() if self.events else [])
        ready, _, _ = select.select(watched, [], [], wait)
        for f in ready:
            if self.events and f is self.events.sock:
                self.events.read()
                continue
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                self.fds.remove(f)
            elif f is self.proc.stderr:
                self.errors += chunk
            else:
                self.add_output(chunk)

    def add_output(self, chunk):
        if not self.log:
            # The board has started: the clock starts now.
            self.deadline = time.monotonic() + self.allowed
        self.log += chunk
        self.text += chunk.decode("latin-1")
        if self.echo:
            self.echo.write(chunk)
            self.echo.flush()

    def send_due_keys(self):
        """Each key whose text has appeared, once its delay has passed."""
        while self.sent < len(self.keys):
            key = self.keys[self.sent]
            at = self.text.find(key.after, self.search_from)
            if at < 0:
                return
            if self.seen_at is None:
                self.seen_at = time.monotonic()
            if time.monotonic() - self.seen_at < key.delay:
                return
            self.seen_at = None
            self.search_from = at + len(key.after)
            try:
                self.proc.stdin.write(key.data)
                self.proc.stdin.flush()
            except BrokenPipeError:
                pass  # QEMU has ended; its output tells the rest
            self.sent += 1

    def stop_reason(self):
        """The outcome when the log so far ends the run, else None."""
        if self.until is not None and self.until in self.text:
            return "until"
        if self.stop is not None and self.stop(self.text):
            return "until"
        if self.stop_at_fatal and PROMPT in self.text:
            return "fatal"
        if self.stop_at_fatal and self.events:
            returned = VIRT_RETURNED.search(self.text)
            if returned:
                self.returned = returned.group(0).strip()
                return "returned"
        if self.stop_at_fatal and self.events and self.exception_at is None \
                and VIRT_EXCEPTION.search(self.text):
            self.exception_at = time.monotonic()
            self.deadline = self.exception_at + EXCEPTION_GRACE
        if self.exception_at is not None and time.monotonic() >= self.deadline:
            return "exception"
        return None

    def result(self, outcome):
        """The Result of the run; when its output ended, after QEMU's exit."""
        exit_code = None
        if outcome is None:
            left = 10 if self.deadline is None else self.deadline - time.monotonic()
            exit_code = self.proc.wait(timeout=max(1, left))
            if self.events:
                self.events.drain()
        result = Result(outcome=outcome or "exit", log=self.text, command=self.cmd,
                        exit_code=exit_code, keys_sent=self.sent,
                        stderr=self.errors.decode("latin-1"),
                        fatal=fatal_message(self.text),
                        guest_reset=bool(self.events and self.events.shutdown))
        if outcome == "returned":
            result.detail = "to the firmware: " + self.returned
        if outcome is None and self.board == "zcu102":
            parsed = firmware_outcome(self.text, exit_code)
            if parsed:
                for k, v in parsed.items():
                    setattr(result, k, v)
        return result

    def timed_out(self):
        """The Result when QEMU outlived the wait for its exit."""
        return Result(outcome="timeout", log=self.log.decode("latin-1"),
                      command=self.cmd, keys_sent=self.sent,
                      stderr=self.errors.decode("latin-1"), fatal=fatal_message(self.text))

    def close(self):
        if self.events:
            self.events.close()
        if self.proc is not None:
            _kill(self.proc)


def read_tpm(swtpm, result):
    """The software TPM's PCRs after QEMU's end into result, or why not."""
    try:
        result.pcrs = swtpm.read_pcrs()
    except (OSError, ValueError, struct.error) as e:
        result.tpm_error = ("%s %s" % (e, swtpm.messages())).strip()


def run(image, board="zcu102", timeout=60, keys=(), until=None, echo=None,
        stop_at_fatal=False, stop=None, tpm=False, tpm_banks=None, **options):
    """Boots image and returns a Result; see boards.command_line for options.

    keys: Key items, sent in order. until: a text at which the run counts as
    complete (outcome "until"), for boots that are expected to stop there.
    stop: a function of the log so far, asked at least twice a second; when
    it returns true, the run ends as with until.
    stop_at_fatal: end the run at the loader's reboot prompt (outcome
    "fatal"), on a virt board when its firmware says an application returned
    an error to it (outcome "returned": it would go on to its next boot
    source), and shortly after its firmware reported an exception (outcome
    "exception"; edk2 then hangs). echo: a binary stream that receives the
    serial output as it arrives. tpm: a software TPM attached (tpm_banks: its
    active banks, all four by default), alive past QEMU's end, its PCRs read
    into the Result.
    """
    tmp = boot = swtpm = None
    try:
        tmp = tempfile.mkdtemp(prefix="q9emu-")
        boot = _Boot(tmp, board, timeout, keys, until, echo, stop_at_fatal, stop, options)
        swtpm = tpm_device.Swtpm(tmp, tpm_banks) if tpm else None
        if swtpm:
            swtpm.start(_live)
            options["extra_args"] = list(options.get("extra_args", ())) + swtpm.qemu_args()
        boot.start(image)
        try:
            result = boot.result(boot.watch())
        except subprocess.TimeoutExpired:
            result = boot.timed_out()
        boot.close()
        if swtpm:
            read_tpm(swtpm, result)
        return result
    finally:
        with signals_held():
            if boot:
                boot.close()
            if swtpm:
                swtpm.close(_kill)
            if tmp:
                shutil.rmtree(tmp, ignore_errors=True)
