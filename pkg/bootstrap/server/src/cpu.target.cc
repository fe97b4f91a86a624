// The processor seam on the board: one instruction per register read, cache
// maintenance by address to the point of coherency.
// Layer: support [loader_support].
#include "cpu.h"

#include <string.h>

#define READ_SYSREG(name)                          \
  case Sysreg::name: {                             \
    uint64_t v;                                    \
    asm volatile("mrs %0, " #name : "=r"(v));      \
    return v;                                      \
  }

// The 32-bit-state identification registers are named by their encodings, so
// that the assembler accepts them whatever architecture level it assumes.
#define READ_SYSREG_ENC(name, enc)                 \
  case Sysreg::name: {                             \
    uint64_t v;                                    \
    asm volatile("mrs %0, " enc : "=r"(v));        \
    return v;                                      \
  }

uint64_t read_sysreg(Sysreg reg) {
  switch (reg) {
    READ_SYSREG(MIDR_EL1)
    READ_SYSREG(MPIDR_EL1)
    READ_SYSREG(REVIDR_EL1)
    READ_SYSREG(ID_PFR0_EL1)
    READ_SYSREG(ID_PFR1_EL1)
    READ_SYSREG(ID_DFR0_EL1)
    READ_SYSREG(ID_AFR0_EL1)
    READ_SYSREG(ID_MMFR0_EL1)
    READ_SYSREG(ID_MMFR1_EL1)
    READ_SYSREG(ID_MMFR2_EL1)
    READ_SYSREG(ID_MMFR3_EL1)
    READ_SYSREG(ID_ISAR0_EL1)
    READ_SYSREG(ID_ISAR1_EL1)
    READ_SYSREG(ID_ISAR2_EL1)
    READ_SYSREG(ID_ISAR3_EL1)
    READ_SYSREG(ID_ISAR4_EL1)
    READ_SYSREG(ID_ISAR5_EL1)
    READ_SYSREG_ENC(ID_ISAR6_EL1, "s3_0_c0_c2_7")
    READ_SYSREG(ID_AA64DFR0_EL1)
    READ_SYSREG(ID_AA64DFR1_EL1)
    READ_SYSREG(ID_AA64ISAR0_EL1)
    READ_SYSREG(ID_AA64ISAR1_EL1)
    READ_SYSREG_ENC(ID_AA64ISAR2_EL1, "s3_0_c0_c6_2")
    READ_SYSREG(ID_AA64MMFR0_EL1)
    READ_SYSREG(ID_AA64MMFR1_EL1)
    READ_SYSREG(ID_AA64PFR0_EL1)
    READ_SYSREG(ID_AA64PFR1_EL1)
    READ_SYSREG(CurrentEL)
  }
  return 0;
}

// The ISB makes PAR_EL1 hold this translation's result before it is read.
uint64_t translate_read(uint64_t address) {
  uint64_t par;
  if (((read_sysreg(Sysreg::CurrentEL) >> 2) & 3) == 2)
    asm volatile("at s1e2r, %1\n\tisb\n\tmrs %0, par_el1" : "=r"(par) : "r"(address) : "memory");
  else
    asm volatile("at s1e1r, %1\n\tisb\n\tmrs %0, par_el1" : "=r"(par) : "r"(address) : "memory");
  return par;
}

void memory_barrier() { asm volatile("dsb ish" : : : "memory"); }

namespace {

// Smallest data cache line of the system (CTR_EL0.DminLine, log2 of words).
uintptr_t dcache_line_size() {
  uint64_t ctr;
  asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
  return uintptr_t(4) << ((ctr >> 16) & 0xf);
}

}  // namespace

void dcache_clean_invalidate(uintptr_t addr, size_t size) {
  uintptr_t line = dcache_line_size();
  for (uintptr_t p = addr & ~(line - 1); p < addr + size; p += line)
    asm volatile("dc civac, %0" : : "r"(p) : "memory");
  asm volatile("dsb sy" : : : "memory");
}

void dcache_clean(uintptr_t addr, size_t size) {
  uintptr_t line = dcache_line_size();
  uintptr_t p = addr & ~(line - 1), end = addr + size;
  // Eight lines a pass: over the modules' data (hundreds of MiB) the loop's
  // own compare and branch would cost more than the cleaning.
  while (end - p > 7 * line)
    asm volatile(".rept 8\n\tdc cvac, %0\n\tadd %0, %0, %1\n\t.endr" : "+r"(p) : "r"(line) : "memory");
  for (; p < end; p += line) asm volatile("dc cvac, %0" : : "r"(p) : "memory");
  asm volatile("dsb sy" : : : "memory");
}

void icache_invalidate_all() {
  asm volatile("ic iallu\n\tdsb sy\n\tisb" : : : "memory");
}

void mask_interrupts() { asm volatile("msr daifset, #0xf\n\tisb" : : : "memory"); }

void move_bytes(void *dest, const void *src, size_t size) {
  auto d = static_cast<unsigned char *>(dest);
  auto s = static_cast<const unsigned char *>(src);
  // Forward is safe unless the destination starts inside the source: each
  // pass loads its 128 bytes before it stores them.
  if (d > s && d < s + size) {
    memmove(dest, src, size);
    return;
  }
  size_t blocks = size / 128;
  if (blocks)
    asm volatile(
        "1:\n\t"
        "ldp q0, q1, [%1]\n\t"
        "ldp q2, q3, [%1, #32]\n\t"
        "ldp q4, q5, [%1, #64]\n\t"
        "ldp q6, q7, [%1, #96]\n\t"
        "add %1, %1, #128\n\t"
        "stp q0, q1, [%0]\n\t"
        "stp q2, q3, [%0, #32]\n\t"
        "stp q4, q5, [%0, #64]\n\t"
        "stp q6, q7, [%0, #96]\n\t"
        "add %0, %0, #128\n\t"
        "subs %2, %2, #1\n\t"
        "b.ne 1b"
        : "+r"(d), "+r"(s), "+r"(blocks)
        :
        : "memory", "cc", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7");
  memmove(d, s, size % 128);
}
