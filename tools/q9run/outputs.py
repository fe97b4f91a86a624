"""The one writer of the files the runner writes (the --map picture): a
file appears whole or not at all, and never in place of something that is
not a file, nor of a file the run reads.

What lies at the place must be nothing or a regular file: a directory, a
FIFO, a device, a socket or a symbolic link is refused, and so is any of the
run's inputs, compared as files (device and inode), not as names. The bytes
go to a temporary ".q9XXXXXX" beside the place, renamed into it last; the
temporary is removed on any error, on exit, and on SIGINT, SIGTERM and
SIGHUP while it exists.
"""
import contextlib
import os
import signal
import stat
import tempfile
import threading


class Refused(ValueError):
    """An output place the runner does not write."""


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
          (stat.S_ISSOCK, "a socket"))


def _kind(mode):
    for test, name in _KINDS:
        if test(mode):
            return name
    return None if stat.S_ISREG(mode) else "not a regular file"


def check(path, inputs=()):
    """Raises Refused when path may not be written: what lies there, or one
    of inputs (paths; missing ones are skipped)."""
    if not path or os.path.basename(path) in ("", ".", ".."):
        raise Refused("%s: the output is a directory" % path)
    try:
        here = os.lstat(path)
    except FileNotFoundError:
        here = None
    if here is not None:
        if stat.S_ISLNK(here.st_mode):
            raise Refused("%s: the output is a symbolic link; it is neither followed "
                          "nor replaced" % path)
        kind = _kind(here.st_mode)
        if kind:
            raise Refused("%s: the output exists and is not a regular file (%s); it is "
                          "not replaced" % (path, kind))
        for given in inputs:
            if not given:
                continue
            try:
                other = os.stat(given)
            except OSError:
                continue
            if (other.st_dev, other.st_ino) == (here.st_dev, here.st_ino):
                raise Refused("%s: the output is the input %s; writing it would destroy "
                              "that input" % (path, given))
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise Refused("%s: no folder %s to write it in" % (path, folder))


_CLEANUP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class _Interrupted(BaseException):
    def __init__(self, sig):
        super().__init__(sig)
        self.sig = sig


@contextlib.contextmanager
def _signals_end_the_write():
    """While a temporary exists, the signals that end the runner unwind the
    write first (the temporary removed), then take their usual course."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = {}

    def interrupted(sig, frame):
        raise _Interrupted(sig)

    for sig in _CLEANUP_SIGNALS:
        old = signal.getsignal(sig)
        if old is signal.SIG_IGN:
            continue
        before[sig] = old
        signal.signal(sig, interrupted)
    try:
        yield
    except _Interrupted as e:
        for sig, old in before.items():
            signal.signal(sig, old)
        before = {}
        os.kill(os.getpid(), e.sig)
        raise KeyboardInterrupt  # the signal's own handler did not end the run
    finally:
        for sig, old in before.items():
            signal.signal(sig, old)


def _mode_of_new_files():
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write(path, data, inputs=()):
    """Writes data (bytes) to path as the module's docstring says; raises
    Refused for a place it does not write, OSError when writing fails."""
    check(path, inputs)
    folder = os.path.dirname(path) or "."
    with _signals_end_the_write():
        temporary = None
        try:
            fd, temporary = tempfile.mkstemp(prefix=".q9", dir=folder)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                os.fchmod(f.fileno(), _mode_of_new_files())
            # The place may have changed while the bytes were written.
            check(path, inputs)
            os.rename(temporary, path)
            temporary = None
        finally:
            if temporary is not None:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
