// Probe accesses to physical memory (the firmware maps RAM one to one).
// Written in assembly: address 0 is real RAM, and a C++ access through a null
// pointer may be dropped or turned into a trap. The probed line is cleaned and
// invalidated to the point of coherency before the access, so that no stale
// copy answers it, and after it, so that a write reaches DRAM and no copy of
// the line stays behind to answer the next access of an alias.
// Layer: support [loader_support].
#include "phys.h"

uint64_t phys_read64(uint64_t pa) {
  uint64_t value;
  asm volatile(
      "dc civac, %1\n\t"
      "dsb sy\n\t"
      "ldr %0, [%1]\n\t"
      "dsb sy\n\t"
      "dc civac, %1\n\t"
      "dsb sy"
      : "=&r"(value)
      : "r"(pa)
      : "memory");
  return value;
}

void phys_write64(uint64_t pa, uint64_t value) {
  asm volatile(
      "dc civac, %0\n\t"
      "dsb sy\n\t"
      "str %1, [%0]\n\t"
      "dsb sy\n\t"
      "dc civac, %0\n\t"
      "dsb sy"
      :
      : "r"(pa), "r"(value)
      : "memory");
}
