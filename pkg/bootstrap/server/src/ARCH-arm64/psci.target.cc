// The PSCI call: function id in x0, the other argument registers zero; the
// callee may change x0 to x17 (SMC Calling Convention 1.0).
// Layer: platform and board [loader_platform].
#include "psci.h"

void psci_call(Psci_conduit conduit, uint32_t function) {
  register uint64_t x0 asm("x0") = function;
  register uint64_t x1 asm("x1") = 0;
  register uint64_t x2 asm("x2") = 0;
  register uint64_t x3 asm("x3") = 0;
  if (conduit == Psci_conduit::Hvc)
    asm volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17");
  else
    asm volatile("smc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17");
}
