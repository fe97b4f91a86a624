"""Reads the constants of the project's format headers: the one reader
behind the tests' view of the headers (tests/emulator/layout.py) and the C
form of the layout headers (tools/make-c-layout.py).

read(path) lists, in header order, every item it understands:
  Item("comment", ...)     a whole-line // comment inside a namespace
  Item("constant", ...)    `constexpr TYPE NAME = VALUE;` of a plain type
  Item("string", ...)      `constexpr char NAME[] = "...";`
  Item("enumerator", ...)  `NAME = VALUE,` inside an enum
  Item("define", ...)      `#define NAME VALUE` with a number
with the namespace it is in (None outside one), the value's text as the
header writes it, its trailing comment and, for numbers, the value.
Numbers, "1u << N" and "~TYPE(N)" have a value; a constant of a plain type
in any other form is listed with the value None, so that a strict reader
can refuse it. Functions and constants of the header's own struct types are
not listed. Python 3 standard library only.
"""

import re
from dataclasses import dataclass
from typing import Optional

NUMBER = r"(0x[0-9A-Fa-f]+|\d+)[uUlL]*"
PLAIN_TYPE = r"(?:u?int\d+_t|size_t|unsigned|int|char)"
_CONSTANT = re.compile(r"constexpr\s+" + PLAIN_TYPE + r"\s+(\w+)\s*=\s*(.+?)\s*;\s*(?://\s*(.*))?$")
_STRING = re.compile(r"constexpr\s+char\s+(\w+)\[\w*\]\s*=\s*(\"(?:[^\"\\]|\\.)*\")\s*;\s*(?://\s*(.*))?$")
_FUNCTION = re.compile(r"constexpr\s+\w+\s+\w+\s*\(")
_ENUM_BEGIN = re.compile(r"enum\s+\w+(?:\s*:\s*\w+)?\s*\{")
_ENUMERATOR = re.compile(r"(\w+)\s*=\s*(.+?)\s*,?\s*(?://\s*(.*))?$")
_NAMESPACE = re.compile(r"namespace\s+(\w+)\s*\{")
_DEFINE = re.compile(r"#define\s+(\w+)\s+\(?(" + NUMBER + r")\)?\s*(?://\s*(.*)|/\*\s*(.*?)\s*(?:\*/)?)?$")


@dataclass
class Item:
    kind: str
    namespace: Optional[str]
    name: str = ""
    text: str = ""                # the value as written; the comment's text for a comment
    comment: Optional[str] = None
    value: object = None          # int for numbers, str for strings; None when unknown
    line: int = 0


def number_value(text):
    """The value of a number as the headers write one, or None."""
    m = re.fullmatch(NUMBER, text)
    if m:
        return int(m.group(1), 0)
    m = re.fullmatch(r"1u?\s*<<\s*(\d+)", text)
    if m:
        return 1 << int(m.group(1))
    m = re.fullmatch(r"~\s*u?int\d+_t\(\s*" + NUMBER + r"\s*\)", text)
    if m:
        return ~int(m.group(1), 0) & (2**64 - 1)
    m = re.fullmatch(r"'([^'\\])'", text)
    if m:
        return ord(m.group(1))
    return None


def read(path):
    with open(path) as f:
        lines = f.readlines()
    items = []
    namespace = None
    in_enum = False
    known = {}
    for number, line in enumerate(lines, 1):
        text = line.strip()

        def named(kind, m, value):
            """An item from a match of name, value text and comment."""
            return Item(kind, namespace, m.group(1), m.group(2), m.group(3), value, number)
        m = _DEFINE.match(text)
        if m:
            items.append(Item("define", namespace, m.group(1), m.group(2), m.group(4) or m.group(5),
                              number_value(m.group(2)), number))
            continue
        m = _NAMESPACE.match(text)
        if m:
            namespace = m.group(1)
            continue
        if namespace is None:
            continue
        if in_enum:
            if text.startswith("}"):
                in_enum = False
                continue
            m = _ENUMERATOR.match(text)
            if m:
                items.append(named("enumerator", m, number_value(m.group(2))))
            continue
        if _ENUM_BEGIN.match(text):
            in_enum = True
            continue
        if text.startswith("//"):
            items.append(Item("comment", namespace, text=text[2:].strip(), line=number))
            continue
        m = _STRING.match(text)
        if m:
            items.append(named("string", m, m.group(2)[1:-1]))
            continue
        if _FUNCTION.match(text):
            continue
        m = _CONSTANT.match(text)
        if m:
            value = number_value(m.group(2))
            if value is None:
                # The name of a constant above it in the same namespace.
                value = known.get((namespace, m.group(2)))
            items.append(named("constant", m, value))
            if value is not None:
                known[(namespace, m.group(1))] = value
            continue
        if re.match(r"constexpr\s+" + PLAIN_TYPE + r"\b", text):
            items.append(Item("constant", namespace, text=text, line=number))
    return items


def values(path):
    """Every named item with a known value: {name: value}."""
    return {i.name: i.value for i in read(path) if i.name and i.value is not None}
