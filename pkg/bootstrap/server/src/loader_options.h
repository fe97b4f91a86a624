// The loader's command-line options, and the presetting of free RAM.
#pragma once

#include "support.h"

// White space as options see it: space, tab, LF, VT, FF, CR; never a byte from 0x80 up.
bool is_white_space(char c);

// The option at a word start of text, or null.
const char *find_option(const char *text, const char *option);

// Unsigned number with the base from its prefix (0x, 0, decimal); all ones on overflow.
unsigned long long read_number(const char *text, const char **end);
// Unsigned decimal number; all ones on overflow.
unsigned long long read_decimal(const char *text, const char **end);

// 0 on success, 1 on error; value in bytes (suffixes G, M, K, k).
int parse_mem_size(const char *text, unsigned long long *value, const char **end);

// Adds each accepted "-mem=" region to the RAM list; true when one was accepted.
bool add_mem_options(const char *cmdline);

void print_ram_list(bool with_total);
void verbose_memset(unsigned long begin, unsigned long end, q9_uint8_t value);
void preset_free_ram(q9_uint8_t value);
