"""A software TPM for one run: swtpm started in the run's folder, attached
to QEMU as a TIS device, kept alive past the guest's end, its PCRs read
afterwards through its control socket, and killed however the run ends.

The guest's data channel is the control socket's: swtpm hands it to QEMU
once it connects, and to the host afterwards (one client at a time). The
host asks swtpm for a data channel of its own (CMD_SET_DATAFD with one end
of a socket pair) and sends TPM2_PCR_Read commands on the other end.
"""

import array
import os
import shutil
import socket
import struct
import subprocess
import time

from . import locate

PACKAGE = "swtpm"
SETUP_PACKAGE = "swtpm-tools"
BANKS = ("sha1", "sha256", "sha384", "sha512")
# TPM_ALG_ID of each bank (TPM 2.0 library, part 2) and its digest size.
ALG = {"sha1": 0x0004, "sha256": 0x000B, "sha384": 0x000C, "sha512": 0x000D}
DIGEST_SIZE = {"sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}
PCR_COUNT = 24
# swtpm's control channel: CMD_SET_DATAFD.
CMD_SET_DATAFD = 16
TPM_ST_NO_SESSIONS = 0x8001
TPM_CC_PCR_READ = 0x17E
# How long swtpm may take to create its socket, and a read to be answered.
START_WAIT = 10.0
READ_WAIT = 10.0


def banks_from_text(text):
    """"sha1,sha256" as a tuple in BANKS order; ValueError for another name."""
    names = [n.strip() for n in text.split(",") if n.strip()]
    bad = [n for n in names if n not in BANKS]
    if bad or not names:
        raise ValueError("--tpm-banks takes %s, comma-separated (not %r)"
                         % (", ".join(BANKS), text))
    return tuple(b for b in BANKS if b in names)


def _program(name, package):
    found = shutil.which(name)
    if not found:
        raise locate.Missing("%s is not installed: install the Debian package %s"
                             % (name, package))
    return found


def pcr_read_command(bank, first, count=8):
    """TPM2_PCR_Read of count PCRs from first, in one bank (a selection of
    three bytes: PCRs 0 to 23)."""
    select = bytearray(3)
    for i in range(first, first + count):
        select[i // 8] |= 1 << (i % 8)
    body = struct.pack(">IHB", 1, ALG[bank], len(select)) + bytes(select)
    return struct.pack(">HII", TPM_ST_NO_SESSIONS, 10 + len(body), TPM_CC_PCR_READ) + body


def parse_pcr_read(response):
    """The digests of a TPM2_PCR_Read response, in PCR order; ValueError
    when the TPM refused it (its response code)."""
    tag, size, rc = struct.unpack(">HII", response[:10])
    if rc:
        raise ValueError("TPM2_PCR_Read answered 0x%x" % rc)
    rest = response[10:size]
    off = 4  # the PCR update counter
    selections, = struct.unpack(">I", rest[off:off + 4])
    off += 4
    for _ in range(selections):
        _, length = struct.unpack(">HB", rest[off:off + 3])
        off += 3 + length
    count, = struct.unpack(">I", rest[off:off + 4])
    off += 4
    digests = []
    for _ in range(count):
        length, = struct.unpack(">H", rest[off:off + 2])
        digests.append(rest[off + 2:off + 2 + length].hex())
        off += 2 + length
    return digests


class Swtpm:
    """One swtpm process in directory (a folder of the run's own)."""

    def __init__(self, directory, banks=None):
        self.directory = os.path.join(directory, "tpm")
        self.banks = banks  # None: a fresh state, all four banks active
        self.ctrl = os.path.join(self.directory, "ctrl.sock")
        self.log = os.path.join(self.directory, "swtpm.log")
        self.proc = None

    def start(self, live):
        """swtpm running and its socket there; live: the runner's set of
        processes it kills on every way out (the process joins it)."""
        from .supervise import _die_with_parent
        swtpm = _program("swtpm", PACKAGE)
        os.makedirs(self.directory, exist_ok=True)
        if self.banks is not None and set(self.banks) != set(BANKS):
            setup = _program("swtpm_setup", SETUP_PACKAGE)
            subprocess.run([setup, "--tpm2", "--tpmstate", self.directory,
                            "--pcr-banks", ",".join(self.banks)],
                           check=True, capture_output=True, timeout=60)
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                [swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + self.directory,
                 "--ctrl", "type=unixio,path=" + self.ctrl, "--flags", "startup-clear"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=_die_with_parent(os.getpid()))
        live.add(self.proc)
        deadline = time.monotonic() + START_WAIT
        while not os.path.exists(self.ctrl):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise OSError("swtpm did not start: %s" % self.messages())
            time.sleep(0.05)

    def qemu_args(self):
        return ["-chardev", "socket,id=chrtpm,path=" + self.ctrl,
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def messages(self):
        try:
            with open(self.log, "rb") as f:
                return f.read().decode("latin-1", "replace").strip()
        except OSError:
            return ""

    def _data_channel(self):
        ctrl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctrl.settimeout(READ_WAIT)
        ctrl.connect(self.ctrl)
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        mine.settimeout(READ_WAIT)
        try:
            ctrl.sendmsg([struct.pack(">I", CMD_SET_DATAFD)],
                         [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                           array.array("i", [theirs.fileno()]))])
            result = ctrl.recv(4)
        finally:
            theirs.close()
        if len(result) != 4 or struct.unpack(">I", result)[0] != 0:
            ctrl.close()
            mine.close()
            raise OSError("swtpm refused a data channel (%r)" % result)
        return ctrl, mine

    @staticmethod
    def _command(sock, message):
        sock.sendall(message)
        response = b""
        while len(response) < 10 or len(response) < struct.unpack(">I", response[2:6])[0]:
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("swtpm closed the data channel")
            response += chunk
        return response

    def read_pcrs(self):
        """{bank: [PCR 0 .. 23 as hex]} for each active bank (a bank whose
        read returns no digests is not active)."""
        ctrl, data = self._data_channel()
        try:
            pcrs = {}
            for bank in BANKS:
                values = []
                for first in range(0, PCR_COUNT, 8):
                    values += parse_pcr_read(self._command(data, pcr_read_command(bank, first)))
                if values:
                    pcrs[bank] = values
            return pcrs
        finally:
            data.close()
            ctrl.close()

    def close(self, kill):
        """Killed and reaped (kill: the runner's own way of doing it)."""
        if self.proc is not None:
            kill(self.proc)
            self.proc = None


def format_pcrs(pcrs, first=0, last=15):
    """Lines "sha256 PCR  8: <hex>" for PCRs first to last of each bank."""
    return ["%-6s PCR %2d: %s" % (bank, i, values[i])
            for bank, values in pcrs.items() for i in range(first, last + 1)]


# The runner's options (cli.py).

def add_arguments(p):
    g = p.add_argument_group("software TPM (virt boards; needs the swtpm package)")
    g.add_argument("--tpm", action="store_true",
                   help="attach a software TPM (swtpm) and print its PCRs after the run")
    g.add_argument("--tpm-banks", metavar="LIST",
                   help="its active PCR banks, comma-separated from sha1, sha256, sha384, "
                        "sha512 (default all four); implies --tpm")


def argument_error(a):
    """Why the TPM options do not go with the others, or None."""
    if not (a.tpm or a.tpm_banks):
        return None
    if not a.board.startswith("virt"):
        return "--tpm is for the virt boards (the zcu102 test firmware offers no TPM)"
    if a.print_command:
        return "--tpm does not go with --print-command (the run starts swtpm itself)"
    if a.tpm_banks:
        try:
            banks_from_text(a.tpm_banks)
        except ValueError as e:
            return str(e)
    return None


def run_options(a):
    if not (a.tpm or a.tpm_banks):
        return {}
    return dict(tpm=True, tpm_banks=banks_from_text(a.tpm_banks) if a.tpm_banks else None)


def report(a, result, say):
    """The PCRs the run left (0 to 15: the firmware's and the OS's), or why
    none could be read."""
    if not (a.tpm or a.tpm_banks):
        return
    if result.pcrs is None:
        say("no PCRs read: %s" % (result.tpm_error or "the software TPM did not answer"))
        return
    say("PCRs of the software TPM after the run:")
    for line in format_pcrs(result.pcrs):
        say("  " + line)
