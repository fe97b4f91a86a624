// The address map a UEFI application on AArch64 expects: identity mapped,
// RAM normal write-back, the peripheral window device memory.
//
//   0 - 2 GiB        RAM, 2 MiB blocks. With repeating RAM the window above
//                    ram_size maps onto [0, ram_size) again, as DDR
//                    decodes on the board; otherwise identity.
//   2 - 3.875 GiB    unmapped
//   0xF8000000 page  unmapped on purpose: the reset registers, whose writes
//                    the exception handler completes (see reset.cc)
//   0xF8001000 - 4 GiB  device memory, except the OCM (0xFFFC0000 up), where
//                    the firmware lives: normal memory
//
// Without the protection model all RAM is executable. With it, a page is
// executable only where the memory map holds code (executable_run); a 2 MiB
// block whose pages differ is split into pages with a table, and joined
// again when its pages agree.
#include "fw.h"

namespace {

constexpr uint64_t block_2m = 2 * MiB;
constexpr unsigned entries_per_table = 512;

// Descriptor bits (4 KiB granule, stage 1).
constexpr uint64_t desc_block = 0x1;
constexpr uint64_t desc_table = 0x3;
constexpr uint64_t desc_page = 0x3;
constexpr uint64_t desc_type_mask = 0x3;
constexpr uint64_t attr_normal = 0 << 2;  // MAIR index 0
constexpr uint64_t attr_device = 1 << 2;  // MAIR index 1
constexpr uint64_t ap_el2_res1 = 1 << 6;  // AP[1] is RES1 in the EL2 regime
constexpr uint64_t inner_shareable = 3 << 8;
constexpr uint64_t access_flag = 1 << 10;
constexpr uint64_t pxn = 1ull << 53;
constexpr uint64_t uxn_xn = 1ull << 54;
constexpr uint64_t mair = 0xFF            // index 0: normal, write-back RW-allocate
                          | (0x00 << 8);  // index 1: Device-nGnRnE

struct alignas(4096) Table {
  uint64_t entry[entries_per_table];
};

// Level 1 (1 GiB entries), level 2 for 0-1, 1-2 and 3-4 GiB, and level 3
// for the 2 MiB around the reset page and the 2 MiB holding the OCM.
Table l1 __attribute__((section(".page_tables")));
Table l2_ram[2] __attribute__((section(".page_tables")));
Table l2_high __attribute__((section(".page_tables")));
Table l3_reset __attribute__((section(".page_tables")));
Table l3_ocm __attribute__((section(".page_tables")));

// Page tables for RAM blocks that are partly executable: pages the
// firmware claims from its memory map as boot services data when a block
// first needs one, as firmware that protects memory does. A table given
// back is kept for the next block.
constexpr unsigned max_split_tables = 64;
Table *split_tables[max_split_tables];
bool split_in_use[max_split_tables];
unsigned split_count;

uint64_t normal_bits, device_bits, execute_never;
uint64_t mapped_ram_size;
bool mapped_repeats;

uint64_t table_desc(const Table &t) { return reinterpret_cast<uint64_t>(&t) | desc_table; }

uint64_t ram_pa(uint64_t va) { return mapped_repeats ? va % mapped_ram_size : va; }

uint64_t &ram_block_entry(uint64_t va) { return l2_ram[va / GiB].entry[(va % GiB) / block_2m]; }

void map_ram(bool protect) {
  uint64_t bits = normal_bits | (protect ? execute_never : 0);
  for (uint64_t va = 0; va < ram_window; va += block_2m)
    ram_block_entry(va) = ram_pa(va) | bits | desc_block;
  l1.entry[0] = table_desc(l2_ram[0]);
  l1.entry[1] = table_desc(l2_ram[1]);
}

void map_peripherals() {
  constexpr uint64_t base = 3 * GiB;
  for (uint64_t va = reset_page; va < 4 * GiB; va += block_2m)
    l2_high.entry[(va - base) / block_2m] = va | device_bits | desc_block;
  for (unsigned i = 0; i < entries_per_table; i++) {
    uint64_t va = reset_page + i * page_size;
    l3_reset.entry[i] = va == reset_page ? 0 : (va | device_bits | desc_page);
  }
  uint64_t ocm_block = ocm_start & ~(block_2m - 1);
  for (unsigned i = 0; i < entries_per_table; i++) {
    uint64_t va = ocm_block + i * page_size;
    l3_ocm.entry[i] = va | (va >= ocm_start ? normal_bits : device_bits) | desc_page;
  }
  l2_high.entry[(reset_page - base) / block_2m] = table_desc(l3_reset);
  l2_high.entry[(ocm_block - base) / block_2m] = table_desc(l3_ocm);
  l1.entry[3] = table_desc(l2_high);
}

void flush_tlb() {
  if (current_el() == 2)
    asm volatile("dsb ish; tlbi alle2; dsb ish; isb" ::: "memory");
  else
    asm volatile("dsb ish; tlbi vmalle1; dsb ish; isb" ::: "memory");
}

// A live descriptor changes between block and table: break, then make.
void replace_descriptor(uint64_t &entry, uint64_t value) {
  entry = 0;
  flush_tlb();
  entry = value;
  flush_tlb();
}

Table *split_table_of(uint64_t entry) {
  if ((entry & desc_type_mask) != desc_table)
    return nullptr;
  for (unsigned i = 0; i < split_count; i++) {
    if (table_desc(*split_tables[i]) == entry)
      return split_tables[i];
  }
  return nullptr;
}

Table *take_split_table(uint64_t block) {
  for (unsigned i = 0; i < split_count; i++) {
    if (!split_in_use[i]) {
      split_in_use[i] = true;
      return split_tables[i];
    }
  }
  uint64_t page = split_count < max_split_tables ? claim_firmware_page() : 0;
  if (!page)
    firmware_error(
        "memory protection: no page table for the 2 MiB block at 0x%lx, which "
        "holds code and non-code pages (%u tables in use)",
        block, split_count);
  split_tables[split_count] = reinterpret_cast<Table *>(page);
  split_in_use[split_count] = true;
  return split_tables[split_count++];
}

void give_back_split_table(const Table *t) {
  for (unsigned i = 0; i < split_count; i++) {
    if (split_tables[i] == t)
      split_in_use[i] = false;
  }
}

// Page descriptors for [va, va + count pages) as the memory map says.
void fill_pages(uint64_t *entry, uint64_t va, unsigned count, uint64_t pa) {
  uint64_t end = va + count * page_size;
  while (va < end) {
    uint64_t run_end;
    bool executable = executable_run(va, end, &run_end);
    uint64_t bits = normal_bits | (executable ? 0 : execute_never) | desc_page;
    for (; va < run_end; va += page_size, pa += page_size)
      *entry++ = pa | bits;
  }
}

void protect_ram_block(uint64_t block) {
  uint64_t &entry = ram_block_entry(block);
  uint64_t run_end;
  bool executable = executable_run(block, block + block_2m, &run_end);
  Table *table = split_table_of(entry);
  if (run_end == block + block_2m) {
    uint64_t value = ram_pa(block) | normal_bits | (executable ? 0 : execute_never) | desc_block;
    if (table) {
      replace_descriptor(entry, value);
      give_back_split_table(table);
    } else {
      entry = value;  // only the execute permission changes
    }
    return;
  }
  if (table) {
    fill_pages(table->entry, block, entries_per_table, ram_pa(block));
    return;
  }
  table = take_split_table(block);
  fill_pages(table->entry, block, entries_per_table, ram_pa(block));
  asm volatile("dsb ish" ::: "memory");
  replace_descriptor(entry, table_desc(*table));
}

void protect_ocm(uint64_t start, uint64_t end) {
  uint64_t ocm_block = ocm_start & ~(block_2m - 1);
  if (start < ocm_start)
    start = ocm_start;
  if (start >= end)
    return;
  unsigned first = static_cast<unsigned>((start - ocm_block) / page_size);
  unsigned count = static_cast<unsigned>((end - start) / page_size);
  fill_pages(&l3_ocm.entry[first], start, count, start);
}

}  // namespace

unsigned current_el() { return (SYSREG_READ(CurrentEL) >> 2) & 3; }

void mmu_enable(uint64_t ram_size, bool ram_repeats, bool protect) {
  bool el2 = current_el() == 2;
  normal_bits = attr_normal | inner_shareable | access_flag | (el2 ? ap_el2_res1 : 0);
  device_bits = attr_device | access_flag | uxn_xn | (el2 ? ap_el2_res1 : pxn);
  // At EL2 one XN bit; at EL1 both privileged and unprivileged.
  execute_never = el2 ? uxn_xn : (uxn_xn | pxn);
  mapped_ram_size = ram_size;
  mapped_repeats = ram_repeats;
  map_ram(protect);
  map_peripherals();

  uint64_t pa_range = SYSREG_READ(ID_AA64MMFR0_EL1) & 0xF;
  // T0SZ 25 (39-bit addresses, walks start at level 1), write-back
  // cacheable inner shareable walks, 4 KiB granule.
  uint64_t tcr = 25 | (1 << 8) | (1 << 10) | (3 << 12);
  asm volatile("dsb ish" ::: "memory");
  if (el2) {
    tcr |= (pa_range << 16) | (1u << 23) | (1u << 31);
    SYSREG_WRITE(mair_el2, mair);
    SYSREG_WRITE(tcr_el2, tcr);
    SYSREG_WRITE(ttbr0_el2, reinterpret_cast<uint64_t>(&l1));
    asm volatile("isb; tlbi alle2; dsb ish; isb" ::: "memory");
    uint64_t sctlr = SYSREG_READ(sctlr_el2);
    sctlr = (sctlr | 1 | (1 << 2) | (1 << 12)) & ~((1ull << 1) | (1ull << 19));
    SYSREG_WRITE(sctlr_el2, sctlr);
  } else {
    tcr |= (1u << 23) | (pa_range << 32);  // EPD1: no TTBR1 walks
    SYSREG_WRITE(mair_el1, mair);
    SYSREG_WRITE(tcr_el1, tcr);
    SYSREG_WRITE(ttbr0_el1, reinterpret_cast<uint64_t>(&l1));
    asm volatile("isb; tlbi vmalle1; dsb ish; isb" ::: "memory");
    uint64_t sctlr = SYSREG_READ(sctlr_el1);
    sctlr = (sctlr | 1 | (1 << 2) | (1 << 12)) & ~((1ull << 1) | (1ull << 19));
    SYSREG_WRITE(sctlr_el1, sctlr);
  }
  asm volatile("isb" ::: "memory");
}

void mmu_protect(uint64_t start, uint64_t end) {
  start = page_down(start);
  end = page_up(end);
  for (uint64_t block = start & ~(block_2m - 1); block < end && block < ram_window;
       block += block_2m)
    protect_ram_block(block);
  if (end > ocm_start)
    protect_ocm(start, end < ocm_end ? end : ocm_end);
  asm volatile("dsb ish" ::: "memory");
  flush_tlb();
}

void sync_icache(uint64_t start, uint64_t size) {
  uint64_t line = 4u << ((SYSREG_READ(ctr_el0) >> 16) & 0xF);
  for (uint64_t a = start & ~(line - 1); a < start + size; a += line)
    asm volatile("dc cvau, %0" ::"r"(a) : "memory");
  asm volatile("dsb ish; ic ialluis; dsb ish; isb" ::: "memory");
}
