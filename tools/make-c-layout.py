#!/usr/bin/env python3
"""Makes the C form of a layout header: every constant of the loader's C++
header (pkg/bootstrap/server/src/include/NAME.h) as a macro, so that kernels
written in C use the same values without a copy kept by hand.

    make-c-layout.py SOURCE.h OUTPUT.h

A constant NAME in namespace NS becomes Q9_<NS>_<NAME> (kip::off_node:
Q9_KIP_OFF_NODE), an enumerator likewise (kopts::F_wait: Q9_KOPTS_F_WAIT),
a character array a string macro. Numbers, "1u << N" and "~TYPE(N)" are
understood; a constant of a plain type in any other form stops the run, so
that none is silently left out. Functions and constants of the header's own
struct types have no C form.
"""
import os
import re
import sys

import header_constants


def c_value(item, where):
    """The C text of a value: a number as the header writes it, with the
    suffix C needs for its size; anything else computed."""
    if item.value is None:
        raise SystemExit("%s: no C form for the value %r" % (where, item.text))
    m = re.fullmatch(header_constants.NUMBER, item.text)
    if m:
        return m.group(1) + suffix(item.value)
    return "0x%X%s" % (item.value, suffix(item.value))


def suffix(value):
    return "ULL" if value > 0xFFFFFFFF else "u" if value > 0x7FFFFFFF else ""


def convert(path):
    name = os.path.basename(path)
    guard = "Q9BOOT_" + re.sub(r"\W", "_", name).upper()
    out = ["/* %s for C. Made from the loader's header of the same name by" % name,
           "   tools/make-c-layout.py: every constant of namespace NS as Q9_<NS>_<NAME>.",
           "   Do not edit; the values have one home, the loader's header. */",
           "#ifndef " + guard, "#define " + guard, "", "#include <stddef.h>", "#include <stdint.h>", ""]
    for item in header_constants.read(path):
        where = "%s:%d" % (path, item.line)
        if item.namespace is None:
            continue
        if item.kind == "comment":
            out.append("/* %s */" % item.text)
            continue
        if not item.name:
            raise SystemExit("%s: a constant without a C form: %s" % (where, item.text))
        macro = "Q9_%s_%s" % (item.namespace.upper(), item.name.upper())
        value = item.text if item.kind == "string" else c_value(item, where)
        out.append(define(macro, value, item.comment))
    out += ["", "#endif"]
    return "\n".join(out) + "\n"


def define(name, value, comment):
    line = "#define %s %s" % (name, value)
    if comment:
        line = "%-48s /* %s */" % (line, comment.replace("*/", "* /"))
    return line


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    text = convert(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
