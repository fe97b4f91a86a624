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

NUMBER = r"(0x[0-9A-Fa-f]+|\d+)[uUlL]*"
PLAIN_TYPE = r"(?:u?int\d+_t|size_t|unsigned|int|char)"
CONSTANT = re.compile(r"constexpr\s+" + PLAIN_TYPE + r"\s+(\w+)\s*=\s*(.+?)\s*;\s*(?://\s*(.*))?$")
STRING = re.compile(r"constexpr\s+char\s+(\w+)\[\]\s*=\s*(\"(?:[^\"\\]|\\.)*\")\s*;\s*(?://\s*(.*))?$")
FUNCTION = re.compile(r"constexpr\s+\w+\s+\w+\s*\(")
PLAIN_CONSTANT = re.compile(r"constexpr\s+" + PLAIN_TYPE + r"\b")
ENUM_BEGIN = re.compile(r"enum\s+\w+(?:\s*:\s*\w+)?\s*\{")
ENUMERATOR = re.compile(r"(\w+)\s*=\s*(.+?)\s*,?\s*(?://\s*(.*))?$")
NAMESPACE = re.compile(r"namespace\s+(\w+)\s*\{")


def c_value(expr, where):
    """The C text of a value: a number as the header writes it, with the
    suffix C needs for its size; anything else computed."""
    m = re.fullmatch(NUMBER, expr)
    if m:
        value = int(m.group(1), 0)
        return m.group(1) + suffix(value)
    value = value_of(expr, where)
    return "0x%X%s" % (value, suffix(value))


def suffix(value):
    return "ULL" if value > 0xFFFFFFFF else "u" if value > 0x7FFFFFFF else ""


def value_of(expr, where):
    m = re.fullmatch(r"1u?\s*<<\s*(\d+)", expr)
    if m:
        return 1 << int(m.group(1))
    m = re.fullmatch(r"~\s*uint64_t\(\s*" + NUMBER + r"\s*\)", expr)
    if m:
        return ~int(m.group(1), 0) & (2**64 - 1)
    raise SystemExit("%s: no C form for the value %r" % (where, expr))


def convert(path):
    name = os.path.basename(path)
    guard = "Q9BOOT_" + re.sub(r"\W", "_", name).upper()
    out = ["/* %s for C. Made from the loader's header of the same name by" % name,
           "   tools/make-c-layout.py: every constant of namespace NS as Q9_<NS>_<NAME>.",
           "   Do not edit; the values have one home, the loader's header. */",
           "#ifndef " + guard, "#define " + guard, "", "#include <stddef.h>", "#include <stdint.h>", ""]
    prefix = None
    in_enum = False
    with open(path) as f:
        lines = f.readlines()
    for number, line in enumerate(lines, 1):
        where = "%s:%d" % (path, number)
        text = line.strip()
        m = NAMESPACE.match(text)
        if m:
            prefix = "Q9_%s_" % m.group(1).upper()
            continue
        if prefix is None:
            continue
        if in_enum:
            if text.startswith("}"):
                in_enum = False
                continue
            m = ENUMERATOR.match(text)
            if m:
                out.append(define(prefix + m.group(1).upper(), c_value(m.group(2), where),
                                  m.group(3)))
            continue
        if ENUM_BEGIN.match(text):
            in_enum = True
            continue
        if text.startswith("//"):
            out.append("/* %s */" % text[2:].strip())
            continue
        m = STRING.match(text)
        if m:
            out.append(define(prefix + m.group(1).upper(), m.group(2), m.group(3)))
            continue
        if FUNCTION.match(text):
            continue
        m = CONSTANT.match(text)
        if m:
            out.append(define(prefix + m.group(1).upper(), c_value(m.group(2), where),
                              m.group(3)))
            continue
        if PLAIN_CONSTANT.match(text):
            raise SystemExit("%s: a constant without a C form: %s" % (where, text))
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
