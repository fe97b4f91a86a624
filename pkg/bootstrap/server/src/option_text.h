// Reading options out of a command line: shared by the loader's own options
// and the kernel command line. Two matchers, on purpose with different
// rules: find_option takes an option at a word start behind any white
// space (the loader's options and "-utest_opts="), find_text takes it as
// plain text (the kernel's options, written with their leading blank, so
// that "\t-nokdx" is not " -nokdx").
// Layer: support [loader_support].
#pragma once

#include <stddef.h>

// White space as options see it: space, tab, LF, VT, FF, CR; never a byte from 0x80 up.
bool is_white_space(char c);

// The option at a word start of text, or null. Only the option's beginning
// is tested: "-wait" is also found in "-waiting".
const char *find_option(const char *text, const char *option);

// The first occurrence of text as a plain substring of line, or null.
const char *find_text(const char *line, const char *text);

// The value behind the first plain-text occurrence of text, when a blank or
// "=" follows it directly; null otherwise (a later occurrence is not looked at).
const char *text_option_value(const char *line, const char *text);

// The length of the word at text: the characters before the first NUL or
// white space.
size_t word_length(const char *text);

// Unsigned number with the base from its prefix (0x, 0, decimal), as the C
// library's strtoul reads it: "-1" gives all ones, and so does overflow.
// *end (when end is not null) receives the first character behind the number.
unsigned long long read_number(const char *text, const char **end);
// The same, decimal only.
unsigned long long read_decimal(const char *text, const char **end);

// The value of an option written as its name, one separator character that is
// not examined, and a number with the base from its prefix ("-modaddr 0x..."
// or "-modaddr=0x..."). option points at the option's first character,
// name_len is the length of its name. When the name is the very last text of
// the line, the separator is the terminating NUL and the number would lie
// behind it: then nothing is read, *value is left as it is (so the caller's
// default stays) and the result is false. Otherwise *value receives the
// number (all ones for "-1" or overflow), *end (when end is not null) the
// first character behind it, and the result is true.
bool read_option_number(const char *option, size_t name_len, unsigned long long *value,
                        const char **end = nullptr);

// 0 on success, 1 on error (the number reads as all ones, or a suffix would
// push it past 64 bits); *value in bytes (suffixes G, M, K, k), *end behind
// the number and its suffix.
int parse_mem_size(const char *text, unsigned long long *value, const char **end);
