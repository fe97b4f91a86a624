"""The TPM event log the stand-in kernel dumps ("dump=tpmlog"): its bytes
gathered from the serial log, its events parsed (the crypto-agile format
of measured_boot_layout.h) and replayed into the PCR values they give from
a reset TPM, for comparison with what the TPM itself holds.
Python 3 standard library only.
"""

import hashlib
import re
import struct

from layout import header

_m = header("measured_boot_layout.h")
ALGS = {_m["alg_sha1"]: "sha1", _m["alg_sha256"]: "sha256", _m["alg_sha384"]: "sha384",
        _m["alg_sha512"]: "sha512"}
SIZES = {"sha1": 20, "sha256": 32, "sha384": 48, "sha512": 64}
EV_NO_ACTION = 3
DUMP_LINE = re.compile(r"standin:   tpm log bytes ([0-9a-f]{6}): ([0-9a-f]*)\r?$", re.M)
STARTUP_LOCALITY = b"StartupLocality\0"


def dumped_log(serial):
    """The log's bytes from the dump lines; None without any. A line out of
    order or short of 32 bytes before the last is an error."""
    lines = DUMP_LINE.findall(serial)
    if not lines:
        return None
    out = bytearray()
    for offset, text in lines:
        if int(offset, 16) != len(out):
            raise ValueError("tpm log dump line at %s, expected %06x" % (offset, len(out)))
        out += bytes.fromhex(text)
    return bytes(out)


def events(log):
    """[(pcr, type, {bank: digest}, data)]: the first event (SHA-1 layout)
    first, with its digest under "sha1"."""
    pcr, kind = struct.unpack_from("<II", log, 0)
    digest = log[8:28]
    size, = struct.unpack_from("<I", log, 28)
    out = [(pcr, kind, {"sha1": digest}, log[32:32 + size])]
    at = 32 + size
    while at < len(log):
        pcr, kind, count = struct.unpack_from("<III", log, at)
        at += 12
        digests = {}
        for _ in range(count):
            alg, = struct.unpack_from("<H", log, at)
            name = ALGS[alg]
            digests[name] = log[at + 2:at + 2 + SIZES[name]]
            at += 2 + SIZES[name]
        size, = struct.unpack_from("<I", log, at)
        at += 4
        out.append((pcr, kind, digests, log[at:at + size]))
        at += size
    if at != len(log):
        raise ValueError("the log's last event runs past its end")
    return out


def replay(log, banks, pcrs=range(24)):
    """{bank: [hex value of each PCR]} the log's events give from reset
    (PCR 0 starts at the locality a StartupLocality event names)."""
    evs = events(log)
    values = {b: [bytes(SIZES[b]) for _ in pcrs] for b in banks}
    for pcr, kind, digests, data in evs[1:]:
        if kind == EV_NO_ACTION:
            if data.startswith(STARTUP_LOCALITY) and pcr == 0:
                for b in banks:
                    values[b][0] = bytes(SIZES[b] - 1) + data[len(STARTUP_LOCALITY):][:1]
            continue
        for b in banks:
            values[b][pcr] = getattr(hashlib, b)(values[b][pcr] + digests[b]).digest()
    return {b: [v.hex() for v in values[b]] for b in banks}
