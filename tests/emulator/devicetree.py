"""Flattened devicetrees for emulator runs: QEMU's own for the virt board
(`-machine virt,dumpdtb=FILE`), and damage done to one property in place,
so that the rest of the tree stays as the firmware expects it.

Python 3 standard library only.
"""

import os
import struct
import subprocess

import harness

MAGIC = 0xd00dfeed
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


def dump_virt(path, ram="1G", el2=False):
    """The devicetree QEMU gives the virt board with this RAM, written to path."""
    machine = "virt" + (",virtualization=on" if el2 else "") + ",dumpdtb=" + path
    subprocess.run([harness.QEMU, "-M", machine, "-cpu", "cortex-a53", "-m", ram,
                    "-nic", "none", "-display", "none"], check=True, timeout=60,
                   capture_output=True)
    return path


def _align(n):
    return (n + 3) & ~3


def properties(dtb):
    """(node path, property name, value offset, value length) of every
    property, in tree order."""
    magic, _, off_struct, off_strings = struct.unpack_from(">IIII", dtb, 0)
    if magic != MAGIC:
        raise ValueError("not a flattened devicetree")
    at, path, out = off_struct, [], []
    while True:
        token, = struct.unpack_from(">I", dtb, at)
        at += 4
        if token == BEGIN_NODE:
            end = dtb.index(b"\0", at)
            path.append(dtb[at:end].decode())
            at = _align(end + 1)
        elif token == END_NODE:
            path.pop()
        elif token == PROP:
            length, name_off = struct.unpack_from(">II", dtb, at)
            at += 8
            name_end = dtb.index(b"\0", off_strings + name_off)
            name = dtb[off_strings + name_off:name_end].decode()
            out.append(("/" + "/".join(p for p in path if p), name, at, length))
            at = _align(at + length)
        elif token == NOP:
            continue
        elif token == END:
            return out
        else:
            raise ValueError("bad token %d at %#x" % (token, at - 4))


def find(dtb, node, name):
    for p, n, at, length in properties(dtb):
        if p == node and n == name:
            return at, length
    raise LookupError("%s:%s not in the devicetree" % (node, name))


def shorten_property(dtb, node, name, length):
    """The property's value cut to length bytes (a multiple of 4), the bytes
    freed turned into NOP tokens: the tree keeps its size and structure."""
    dtb = bytearray(dtb)
    at, old = find(dtb, node, name)
    if length % 4 or length > old:
        raise ValueError("can only shorten by whole cells")
    struct.pack_into(">I", dtb, at - 8, length)
    for nop in range(at + length, at + _align(old), 4):
        struct.pack_into(">I", dtb, nop, NOP)
    return bytes(dtb)


def set_string(dtb, node, name, text):
    """The property's string value replaced by text, which must fit in the
    old value; the rest of the old value's room becomes NOP tokens."""
    dtb = bytearray(dtb)
    at, old = find(dtb, node, name)
    value = text.encode() + b"\0"
    if len(value) > old:
        raise ValueError("the new value is longer than the old one")
    struct.pack_into(">I", dtb, at - 8, len(value))
    dtb[at:at + _align(len(value))] = value.ljust(_align(len(value)), b"\0")
    for nop in range(at + _align(len(value)), at + _align(old), 4):
        struct.pack_into(">I", dtb, nop, NOP)
    return bytes(dtb)


def remove_property(dtb, node, name):
    """The tree without the property: its token and value become NOP
    tokens, so the tree keeps its size."""
    dtb = bytearray(dtb)
    at, length = find(dtb, node, name)
    for nop in range(at - 12, at + _align(length), 4):
        struct.pack_into(">I", dtb, nop, NOP)
    return bytes(dtb)


def cells(*values):
    """A property value of big-endian 32-bit cells."""
    return struct.pack(">%dI" % len(values), *values)


def string(text):
    return text.encode() + b"\0"


def add_first_node(dtb, name, props, room=8192):
    """The tree with a node of these properties ((name, value bytes) pairs)
    as the root's first child, ahead of every node the tree had: the strings
    block gains the names it lacks and the header its new offsets and sizes;
    room free bytes follow, as QEMU leaves for the firmware's additions."""
    (magic, _, off_struct, off_strings, off_rsvmap, version, last_comp, boot_cpu,
     size_strings, size_struct) = struct.unpack_from(">10I", dtb, 0)
    if magic != MAGIC:
        raise ValueError("not a flattened devicetree")
    strings = bytearray(dtb[off_strings:off_strings + size_strings])
    node = bytearray(struct.pack(">I", BEGIN_NODE) + name.encode() + b"\0")
    node += b"\0" * (_align(len(node)) - len(node))
    for prop, value in props:
        key = prop.encode() + b"\0"
        offset = strings.find(key)
        while offset > 0 and strings[offset - 1] != 0:  # a whole name, not a suffix
            offset = strings.find(key, offset + 1)
        if offset < 0:
            offset = len(strings)
            strings += key
        node += struct.pack(">III", PROP, len(value), offset) + value
        node += b"\0" * (_align(len(node)) - len(node))
    node += struct.pack(">I", END_NODE)
    structure = dtb[off_struct:off_struct + size_struct]
    # The first token after the root's own properties.
    at = _align(structure.index(b"\0", 4) + 1)
    while True:
        token, = struct.unpack_from(">I", structure, at)
        if token == PROP:
            length, _ = struct.unpack_from(">II", structure, at + 4)
            at = _align(at + 12 + length)
        elif token == NOP:
            at += 4
        else:
            break
    structure = structure[:at] + bytes(node) + structure[at:]
    rsvmap = dtb[off_rsvmap:off_struct]
    header_size = 40
    new_rsvmap = header_size
    new_struct = new_rsvmap + len(rsvmap)
    new_strings = new_struct + len(structure)
    total = new_strings + len(strings) + room
    header = struct.pack(">10I", MAGIC, total, new_struct, new_strings, new_rsvmap, version,
                         last_comp, boot_cpu, len(strings), len(structure))
    return header + rsvmap + structure + bytes(strings) + bytes(room)
