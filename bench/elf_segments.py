"""The loadable segments of an ELF64 file, little-endian (the images the
benchmarks boot and profile): one reader of the program headers for
bench/run.py and bench/profile.py."""
import struct

PT_LOAD = 1


def load_segments(path):
    """(vaddr, filesz, memsz) of every PT_LOAD header with memsz not 0, in
    the file's order."""
    with open(path, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    out = []
    for i in range(phnum):
        at = phoff + i * phentsize
        p_type, = struct.unpack_from("<I", data, at)
        vaddr, = struct.unpack_from("<Q", data, at + 16)
        filesz, memsz = struct.unpack_from("<QQ", data, at + 32)
        if p_type == PT_LOAD and memsz:
            out.append((vaddr, filesz, memsz))
    return out
