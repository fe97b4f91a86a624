// Translating the kernel command line into the kernel options record.
// Layer: modules [loader_modules].
#pragma once

#include <stddef.h>

#include "include/kernel_options_layout.h"
#include "kernel_info.h"

// The " -kdx_cmd" text goes into a field of this many characters and a NUL;
// a longer one is cut.
constexpr size_t kdx_cmd_max = kopts::kdx_cmd_size - 1;

// The " -kdx_cmd" value of a kernel command line, or null without one;
// *length receives its full length (up to a NUL or a blank), before any cut.
const char *kdx_cmd_value(const char *cmdline, size_t *length);

void parse_kernel_options(const char *cmdline, Kernel_options *record);
