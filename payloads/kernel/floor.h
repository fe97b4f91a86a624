// The floor of a boot: what the loader's unavoidable byte work costs with the
// C library's own memmove and memset, measured by the stand-in kernel after
// its checks, in the same run, so that bench/run.py can set the boot cost
// beside it. Asked for with one word of the kernel command line:
//
//   floor=SCRATCH:MOVE:ZERO:FILL:VALUE      (all hexadecimal)
//
// MOVE bytes are moved with memmove, ZERO bytes cleared and FILL bytes set to
// VALUE with memset, in chunks of at most floor_chunk bytes inside
// [SCRATCH, SCRATCH + 2 * floor_chunk), which must be free RAM.
#pragma once

#include <stdint.h>

namespace standin {
constexpr uint64_t floor_chunk = 32ull << 20;
}

// Runs the measurement when the word is there and prints its result; false
// when the word is there but cannot be read.
bool measure_floor(const char *kernel_cmdline);
