// Translating the kernel command line into the kernel options record.
// Layer: modules [loader_modules].
#pragma once

#include "kernel_info.h"

void parse_kernel_options(const char *cmdline, Kernel_options *record);
