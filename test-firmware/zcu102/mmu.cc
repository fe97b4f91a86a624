// The address map a UEFI application on AArch64 expects: identity mapped,
// RAM normal write-back and executable, the peripheral window device memory.
//
//   0 - 2 GiB        RAM, 2 MiB blocks. With repeating RAM the window above
//                    ram_size maps onto [0, ram_size) again, as DDR
//                    decodes on the board; otherwise identity.
//   2 - 3.875 GiB    unmapped
//   0xF8000000 page  unmapped on purpose: the reset registers, whose writes
//                    the exception handler completes (see exceptions.cc)
//   0xF8001000 - 4 GiB  device memory, except the OCM (0xFFFC0000 up), where
//                    the firmware lives: normal memory
#include "fw.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t block_2m = 2 * MiB;

// Descriptor bits (4 KiB granule, stage 1).
constexpr uint64_t desc_block = 0x1;
constexpr uint64_t desc_table = 0x3;
constexpr uint64_t desc_page = 0x3;
constexpr uint64_t attr_normal = 0 << 2;  // MAIR index 0
constexpr uint64_t attr_device = 1 << 2;  // MAIR index 1
constexpr uint64_t ap_el2_res1 = 1 << 6;  // AP[1] is RES1 in the EL2 regime
constexpr uint64_t inner_shareable = 3 << 8;
constexpr uint64_t access_flag = 1 << 10;
constexpr uint64_t pxn = 1ull << 53;
constexpr uint64_t uxn_xn = 1ull << 54;
constexpr uint64_t mair = 0xFF          // index 0: normal, write-back RW-allocate
                          | (0x00 << 8); // index 1: Device-nGnRnE

constexpr uint64_t reset_page = 0xF8000000;
constexpr uint64_t ocm_start = 0xFFFC0000;

struct alignas(4096) Table {
    uint64_t entry[512];
};

// Level 1 (1 GiB entries), level 2 for 0-1, 1-2 and 3-4 GiB, and level 3
// for the 2 MiB around the reset page and the 2 MiB holding the OCM.
Table l1 __attribute__((section(".page_tables")));
Table l2_ram[2] __attribute__((section(".page_tables")));
Table l2_high __attribute__((section(".page_tables")));
Table l3_reset __attribute__((section(".page_tables")));
Table l3_ocm __attribute__((section(".page_tables")));

uint64_t normal_bits, device_bits;

uint64_t table_desc(const Table& t) { return reinterpret_cast<uint64_t>(&t) | desc_table; }

void map_ram(uint64_t ram_size, bool ram_repeats)
{
    for (uint64_t va = 0; va < 2 * GiB; va += block_2m) {
        uint64_t pa = ram_repeats ? va % ram_size : va;
        l2_ram[va / GiB].entry[(va % GiB) / block_2m] = pa | normal_bits | desc_block;
    }
    l1.entry[0] = table_desc(l2_ram[0]);
    l1.entry[1] = table_desc(l2_ram[1]);
}

void map_peripherals()
{
    constexpr uint64_t base = 3 * GiB;
    for (uint64_t va = reset_page; va < 4 * GiB; va += block_2m)
        l2_high.entry[(va - base) / block_2m] = va | device_bits | desc_block;
    for (unsigned i = 0; i < 512; i++) {
        uint64_t va = reset_page + i * 4096ull;
        l3_reset.entry[i] = va == reset_page ? 0 : (va | device_bits | desc_page);
    }
    uint64_t ocm_block = ocm_start & ~(block_2m - 1);
    for (unsigned i = 0; i < 512; i++) {
        uint64_t va = ocm_block + i * 4096ull;
        l3_ocm.entry[i] = va | (va >= ocm_start ? normal_bits : device_bits) | desc_page;
    }
    l2_high.entry[(reset_page - base) / block_2m] = table_desc(l3_reset);
    l2_high.entry[(ocm_block - base) / block_2m] = table_desc(l3_ocm);
    l1.entry[3] = table_desc(l2_high);
}

} // namespace

unsigned current_el() { return (SYSREG_READ(CurrentEL) >> 2) & 3; }

void mmu_enable(uint64_t ram_size, bool ram_repeats)
{
    bool el2 = current_el() == 2;
    normal_bits = attr_normal | inner_shareable | access_flag | (el2 ? ap_el2_res1 : 0);
    device_bits = attr_device | access_flag | uxn_xn | (el2 ? ap_el2_res1 : pxn);
    map_ram(ram_size, ram_repeats);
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

void sync_icache(uint64_t start, uint64_t size)
{
    uint64_t line = 4u << ((SYSREG_READ(ctr_el0) >> 16) & 0xF);
    for (uint64_t a = start & ~(line - 1); a < start + size; a += line)
        asm volatile("dc cvau, %0" ::"r"(a) : "memory");
    asm volatile("dsb ish; ic ialluis; dsb ish; isb" ::: "memory");
}
