"""Runs QEMU for one boot and always kills it.

run() builds the command line for the board, feeds keys to the serial input
when given texts appear, captures the serial log and QEMU's stderr, listens
to QEMU's events on the virt boards, enforces the timeout and kills QEMU's
process group however the run ends (also on SIGTERM, at interpreter exit,
and, through the parent-death signal, when this process is killed).

Timeouts wait on progress: the clock starts at the board's first output,
and QEMU gets as long again to produce it (a wait for gdb has no limit).
Q9_TIMEOUT_SCALE in the environment multiplies every timeout, for slow
machines; a hang still ends in "timeout".
"""

import atexit
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass

from .boards import command_line
from .outcomes import (PROMPT, VIRT_EXCEPTION, Result, fatal_message,
                       firmware_outcome)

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


def _on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


# A terminated process unwinds, so its finally blocks kill QEMU.
try:
    if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, None):
        signal.signal(signal.SIGTERM, _on_sigterm)
except ValueError:
    pass  # imported outside the main thread; the death signal still works


def _die_with_parent():
    # Runs in the child before exec: QEMU gets SIGKILL when this process
    # dies, however it dies (ctest's timeout kill included).
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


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


def run(image, board="zcu102", timeout=60, keys=(), until=None, echo=None,
        stop_at_fatal=False, stop=None, **options):
    """Boots image and returns a Result; see boards.command_line for options.

    keys: Key items, sent in order. until: a text at which the run counts as
    complete (outcome "until"), for boots that are expected to stop there.
    stop: a function of the log so far, asked at least twice a second; when
    it returns true, the run ends as with until.
    stop_at_fatal: end the run at the loader's reboot prompt (outcome
    "fatal"), and on a virt board shortly after its firmware reported an
    exception (outcome "exception"; edk2 then hangs). echo: a binary stream that receives the serial output as it
    arrives.
    """
    tmp = tempfile.mkdtemp(prefix="q9emu-")
    proc = None
    events = None
    cmd = []
    log = bytearray()
    text = ""  # the log decoded; latin-1 maps each byte to one character
    errors = bytearray()
    keys = list(keys)
    sent = 0
    search_from = 0
    seen_at = None  # when the next key's text appeared
    outcome = None
    exception_at = None  # when a virt firmware reported an exception
    allowed = timeout * timeout_scale()
    try:
        if board.startswith("virt"):
            events = _Events(os.path.join(tmp, "qmp.sock"))
            options["qmp"] = events.path
        cmd = command_line(tmp, image, board=board, **options)
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                start_new_session=True,
                                preexec_fn=_die_with_parent)
        _live.add(proc)
        deadline = None if options.get("gdb") else time.monotonic() + allowed
        fds = [proc.stdout, proc.stderr]
        while proc.stdout in fds:
            left = 0.5 if deadline is None else deadline - time.monotonic()
            if left <= 0:
                outcome = "exception" if exception_at is not None else "timeout"
                break
            watched = fds + (events.fds() if events else [])
            ready, _, _ = select.select(watched, [], [], min(left, 0.5))
            for f in ready:
                if events and f is events.sock:
                    events.read()
                    continue
                chunk = os.read(f.fileno(), 65536)
                if not chunk:
                    fds.remove(f)
                elif f is proc.stderr:
                    errors += chunk
                else:
                    if not log:
                        # The board has started: the clock starts now.
                        deadline = time.monotonic() + allowed
                    log += chunk
                    text += chunk.decode("latin-1")
                    if echo:
                        echo.write(chunk)
                        echo.flush()
            while sent < len(keys):
                at = text.find(keys[sent].after, search_from)
                if at < 0:
                    break
                if seen_at is None:
                    seen_at = time.monotonic()
                if time.monotonic() - seen_at < keys[sent].delay:
                    break
                seen_at = None
                search_from = at + len(keys[sent].after)
                try:
                    proc.stdin.write(keys[sent].data)
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass  # QEMU has ended; its output tells the rest
                sent += 1
            if until is not None and until in text:
                outcome = "until"
                break
            if stop is not None and stop(text):
                outcome = "until"
                break
            if stop_at_fatal and PROMPT in text:
                outcome = "fatal"
                break
            if stop_at_fatal and events and exception_at is None \
                    and VIRT_EXCEPTION.search(text):
                exception_at = time.monotonic()
                deadline = exception_at + EXCEPTION_GRACE
            if exception_at is not None and time.monotonic() >= deadline:
                outcome = "exception"
                break
        exit_code = None
        if outcome is None:
            left = 10 if deadline is None else deadline - time.monotonic()
            exit_code = proc.wait(timeout=max(1, left))
            if events:
                events.drain()
        result = Result(outcome=outcome or "exit", log=text, command=cmd,
                        exit_code=exit_code, keys_sent=sent,
                        stderr=errors.decode("latin-1"),
                        fatal=fatal_message(text),
                        guest_reset=bool(events and events.shutdown))
        if outcome is None and board == "zcu102":
            parsed = firmware_outcome(text, exit_code)
            if parsed:
                for k, v in parsed.items():
                    setattr(result, k, v)
        return result
    except subprocess.TimeoutExpired:
        return Result(outcome="timeout", log=log.decode("latin-1"),
                      command=cmd, keys_sent=sent,
                      stderr=errors.decode("latin-1"), fatal=fatal_message(text))
    finally:
        if events:
            events.close()
        if proc is not None:
            _kill(proc)
        shutil.rmtree(tmp, ignore_errors=True)
