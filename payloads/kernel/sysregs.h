// The few processor registers the stand-in kernel reads, and the
// semihosting exit that ends the run (QEMU: -semihosting-config enable=on,target=native).
#pragma once

#include <stdint.h>

#define STANDIN_SYSREG(name, reg)                 \
  inline uint64_t name() {                        \
    uint64_t v;                                   \
    asm volatile("mrs %0, " #reg : "=r"(v));      \
    return v;                                     \
  }

STANDIN_SYSREG(read_current_el, CurrentEL)
STANDIN_SYSREG(read_midr, midr_el1)
STANDIN_SYSREG(read_mpidr, mpidr_el1)
STANDIN_SYSREG(read_id_aa64pfr0, id_aa64pfr0_el1)
STANDIN_SYSREG(read_id_aa64mmfr0, id_aa64mmfr0_el1)
STANDIN_SYSREG(read_cntfrq, cntfrq_el0)

#undef STANDIN_SYSREG

inline unsigned current_el() { return unsigned(read_current_el() >> 2) & 3; }

// SYS_EXIT with ADP_Stopped_ApplicationExit and the status as sub-code.
[[noreturn]] inline void semihosting_exit(int status) {
  static uint64_t block[2];
  block[0] = 0x20026;
  block[1] = uint64_t(int64_t(status));
  register uint64_t op asm("x0") = 0x18;
  register uint64_t arg asm("x1") = reinterpret_cast<uintptr_t>(block);
  asm volatile("hlt #0xf000" : "+r"(op) : "r"(arg) : "memory");
  for (;;) asm volatile("wfi");
}
