// Translating the kernel command line into the kernel options record.
#pragma once

#include "kernel_info.h"

void parse_kernel_options(const char *cmdline, Kernel_options *record);
