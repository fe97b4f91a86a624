// The processor as the loader needs it: system registers, barriers and cache
// maintenance. On the board each is a few instructions (cpu.target.cc); host
// tests supply their own values (tests/unit/fakes).
// Layer: support [loader_support].
#pragma once

#include <stddef.h>
#include <stdint.h>

enum class Sysreg {
  MIDR_EL1, MPIDR_EL1, REVIDR_EL1,
  ID_PFR0_EL1, ID_PFR1_EL1, ID_DFR0_EL1, ID_AFR0_EL1,
  ID_MMFR0_EL1, ID_MMFR1_EL1, ID_MMFR2_EL1, ID_MMFR3_EL1,
  ID_ISAR0_EL1, ID_ISAR1_EL1, ID_ISAR2_EL1, ID_ISAR3_EL1, ID_ISAR4_EL1,
  ID_ISAR5_EL1, ID_ISAR6_EL1,
  ID_AA64DFR0_EL1, ID_AA64DFR1_EL1,
  ID_AA64ISAR0_EL1, ID_AA64ISAR1_EL1, ID_AA64ISAR2_EL1,
  ID_AA64MMFR0_EL1, ID_AA64MMFR1_EL1,
  ID_AA64PFR0_EL1, ID_AA64PFR1_EL1,
  CurrentEL,
};

uint64_t read_sysreg(Sysreg reg);

// The physical address range of the processor, in bits, from
// ID_AA64MMFR0_EL1.PARange (bits 0-3). Encodings the architecture has not
// given a size yet count as its largest, so that no RAM is refused for them.
constexpr unsigned max_physical_address_bits = 56;
constexpr unsigned physical_address_bits(uint64_t id_aa64mmfr0) {
  constexpr unsigned char bits[] = {32, 36, 40, 42, 44, 48, 52, 56};
  unsigned pa_range = unsigned(id_aa64mmfr0 & 0xf);
  return pa_range < sizeof bits ? bits[pa_range] : max_physical_address_bits;
}
inline unsigned physical_address_bits() {
  return physical_address_bits(read_sysreg(Sysreg::ID_AA64MMFR0_EL1));
}

// How the firmware's own translation maps a read of address, as the
// processor answers an address translation instruction for the loader's
// exception level (AT S1E1R at EL1, AT S1E2R at EL2, per CurrentEL): the
// value of PAR_EL1 after it. Nothing is read at the address, so an address
// where nothing answers costs no fault. Under a hypervisor this is stage 1
// only: what the hypervisor's stage 2 does with the address is not seen.
uint64_t translate_read(uint64_t address);

// PAR_EL1 after a translation: F (bit 0) says the access would fault;
// otherwise ATTR (bits 63:56) is the mapping's memory attributes in the
// MAIR encoding, whose upper four bits are 0 for device memory alone, and
// PA (bits 51:12) the physical page.
constexpr bool par_faults(uint64_t par) { return par & 1; }
constexpr bool par_is_device_memory(uint64_t par) { return ((par >> 56) & 0xf0) == 0; }
constexpr uint64_t par_physical_page(uint64_t par) { return par & 0x000ffffffffff000ull; }

// Full inner-shareable data memory barrier.
void memory_barrier();

// Clean and invalidate the data cache by address to the point of coherency
// over [addr, addr + size).
void dcache_clean_invalidate(uintptr_t addr, size_t size);

// Clean the data cache by address to the point of coherency over [addr, addr + size).
void dcache_clean(uintptr_t addr, size_t size);

// Invalidate the whole instruction cache (to the point of unification).
void icache_invalidate_all();

// Masks debug, SError, IRQ and FIQ (PSTATE.DAIF all set): once the firmware
// is left, no handler of its may run.
void mask_interrupts();

// memmove: the ranges may overlap. Where a forward copy is safe it moves 128
// bytes a pass through the vector registers, a third of the instructions of
// the C library's memmove (it carries the module moves, hundreds of MiB).
void move_bytes(void *dest, const void *src, size_t size);
