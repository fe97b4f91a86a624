// Board-only pieces of the loader, answered by the plan.
#include "plan_machine.h"

#include <string.h>

#include <map>

#include "cpu.h"
#include "ARCH-arm64/delay.h"
#include "phys.h"
#include "loader_image.h"
#include "phys_memory.h"

namespace {

uint64_t image_base_ = 0, image_end_ = 0, data_end_ = 0, entry_ = 0;
uint64_t current_el_ = 1 << 2;
uint64_t probe_size_ = 0;
// The probe's words, kept apart from the planned memory: the probe sees
// DRAM repeat, which the plan's RAM does not.
std::map<uint64_t, uint64_t> probe_words;

uint64_t probe_offset(uint64_t pa) { return probe_size_ ? pa % probe_size_ : pa; }

// A Cortex-A53, as on the ZCU102 and in the emulated board: its ID and its
// memory model (40-bit physical addresses, 4 KiB and 64 KiB granules).
constexpr uint64_t midr_cortex_a53 = 0x410fd034;
constexpr uint64_t mmfr0_cortex_a53 = 0x00001122;

}  // namespace

namespace plan {

void set_loaded_image(uint64_t base, uint32_t size_of_image, q9image::Pe_file const &pe) {
  image_base_ = base;
  image_end_ = base + size_of_image;
  uint64_t end = 0;
  for (q9image::Pe_section const &s : pe.sections) {
    // The same rule as the board's: the smaller of the two sizes, the raw
    // size where the virtual size is 0.
    uint32_t loaded = s.virtual_size && s.virtual_size < s.raw_size ? s.virtual_size : s.raw_size;
    uint64_t e = uint64_t(s.virtual_address) + loaded;
    if (e > end) end = e;
  }
  data_end_ = base + end < image_end_ ? base + end : image_end_;
  entry_ = 0;
  unsigned char word[4];
  phys_read(word, base + q9image::pe::e_lfanew, sizeof word);
  uint32_t lfanew = le_read32(word);
  phys_read(word, base + lfanew + q9image::pe::coff_size + 16, sizeof word);
  entry_ = base + le_read32(word);
}

void set_processor_level(unsigned el) { current_el_ = uint64_t(el) << 2; }

void set_probe_ram(uint64_t size) { probe_size_ = size; }

}  // namespace plan

unsigned long image_base() { return image_base_; }
unsigned long code_start() { return entry_; }
unsigned long loaded_image_end() { return image_end_; }
unsigned long loaded_data_end() { return data_end_; }

uint64_t phys_read64(uint64_t pa) {
  auto i = probe_words.find(probe_offset(pa));
  return i == probe_words.end() ? 0 : i->second;
}

void phys_write64(uint64_t pa, uint64_t value) { probe_words[probe_offset(pa)] = value; }

uint64_t read_sysreg(Sysreg reg) {
  switch (reg) {
    case Sysreg::CurrentEL: return current_el_;
    case Sysreg::MIDR_EL1: return midr_cortex_a53;
    case Sysreg::MPIDR_EL1: return 0x80000000;
    case Sysreg::ID_AA64MMFR0_EL1: return mmfr0_cortex_a53;
    default: return 0;
  }
}

// The plan does not know the firmware's page tables: every address is
// taken as mapped one to one as device memory, so that the UART checks the
// map can answer (memory, the address range) decide as on the board.
uint64_t translate_read(uint64_t address) { return address & ~0xfffull; }
void memory_barrier() {}
void dcache_clean_invalidate(uintptr_t, size_t) {}
void dcache_clean(uintptr_t, size_t) {}
void icache_invalidate_all() {}
void mask_interrupts() {}
void delay_microseconds(unsigned long) {}
