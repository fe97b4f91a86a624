// Direct access to physical memory for the RAM probe. Each call is exactly one
// 64-bit access, in program order, that reaches memory itself rather than a
// cached copy: where RAM repeats, two addresses of one DRAM word live in
// different cache lines, and only memory shows that they are the same word.
// Address 0 is an ordinary address here. On the board these are a few
// instructions (phys.target.cc); host tests use a simulated RAM.
// Layer: support [loader_support].
#pragma once

#include <stdint.h>

uint64_t phys_read64(uint64_t pa);
void phys_write64(uint64_t pa, uint64_t value);
