// The stand-in kernel's checks and the expectations given on its command
// line (kernel.cc), shared by the parts of its report.
#pragma once

#include <stdint.h>

// Counts the check; prints "standin:   FAIL: what" when it failed.
bool expect(bool ok, const char *what);
// The text behind "key" at a word start of the kernel command line, or null.
const char *find_word(const char *key);
// A decimal or 0x hexadecimal number behind "key"; false without one.
bool expected_number(const char *key, uint64_t *value);
bool parse_number(const char *s, uint64_t *value);
