// Fields of the kernel info page (KIP) that the loader reads or writes.
// Byte offsets from the start of the page; little-endian. Shared by the
// loader, the stand-in kernel and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kip {

constexpr uint32_t magic = 0x4BE63951;        // "Q9", 0xE6, "K"
constexpr size_t size = 0x2f8;                // 760 bytes
constexpr size_t page = 4096;

constexpr size_t off_magic = 0;               // u32
constexpr size_t off_version = 8;             // u32
constexpr size_t off_strings_offset = 0x10;   // u8, in units of strings_unit bytes
constexpr unsigned strings_unit = 16;
constexpr size_t off_node = 0x19;             // u8
constexpr size_t off_pager0_ip = 72;          // u64
constexpr size_t off_roottask_ip = 136;       // u64
constexpr size_t off_mem_desc_count = 168;    // u32
constexpr size_t off_mem_desc_offset = 172;   // u32
constexpr size_t off_mbi_address = 448;       // u64
constexpr size_t off_platform_name = 480;     // 16 bytes
constexpr size_t platform_name_size = 16;
// The platform names a board gives the kernel there (Platform_arm), zero-filled
// to the field's size.
struct Platform_name {
  char text[platform_name_size];
};
constexpr Platform_name platform_name_zynqmp = {"zynqmp"};

constexpr uint32_t version_mask = 0xFF00FFFF;
constexpr uint32_t version_expected = 0x87004444;

// Processor identification registers, written by the platform.
constexpr size_t off_midr = 0x1f8;
constexpr size_t off_mpidr = 0x200;
constexpr size_t off_revidr = 0x208;
constexpr size_t off_id_pfr0 = 0x210;
constexpr size_t off_id_pfr1 = 0x218;
constexpr size_t off_id_dfr0 = 0x228;
constexpr size_t off_id_afr0 = 0x230;
constexpr size_t off_id_mmfr0 = 0x238;
constexpr size_t off_id_mmfr1 = 0x240;
constexpr size_t off_id_mmfr2 = 0x248;
constexpr size_t off_id_mmfr3 = 0x250;
constexpr size_t off_id_isar0 = 0x258;
constexpr size_t off_id_isar1 = 0x260;
constexpr size_t off_id_isar2 = 0x268;
constexpr size_t off_id_isar3 = 0x270;
constexpr size_t off_id_isar4 = 0x278;
constexpr size_t off_id_isar5 = 0x280;
constexpr size_t off_id_isar6 = 0x288;
constexpr size_t off_id_aa64dfr0 = 0x2a8;
constexpr size_t off_id_aa64dfr1 = 0x2b0;
constexpr size_t off_id_aa64isar0 = 0x2b8;
constexpr size_t off_id_aa64isar1 = 0x2c0;
constexpr size_t off_id_aa64isar2 = 0x2c8;
constexpr size_t off_id_aa64mmfr0 = 0x2d0;
constexpr size_t off_id_aa64mmfr1 = 0x2d8;
constexpr size_t off_id_aa64pfr0 = 0x2e8;
constexpr size_t off_id_aa64pfr1 = 0x2f0;

// Memory descriptor: 16 bytes.
constexpr size_t mem_desc_size = 16;
enum Mem_desc_type : unsigned {
  Md_conventional = 1,
  Md_reserved = 2,
  Md_pager0 = 3,
  Md_info = 13,
  Md_boot = 14,
  Md_arch = 15,
};
// A descriptor type's name as the reports of a boot print it (the stand-in
// kernel's and q9image plan's, which must agree); null for other types.
constexpr const char *md_type_name(unsigned type) {
  switch (type) {
    case Md_conventional: return "conventional";
    case Md_reserved: return "reserved";
    case Md_pager0: return "pager0";
    case Md_info: return "info";
    case Md_boot: return "boot";
    case Md_arch: return "arch";
    default: return nullptr;
  }
}
// Sub-types of Md_arch descriptors: firmware areas, as the generic platform
// reads them from the UEFI memory map (docs/writing-a-kernel.md).
enum Arch_sub_type : unsigned {
  Arch_firmware_runtime = 1,  // the firmware's runtime services, code and data
  Arch_acpi_tables = 2,       // ACPI tables (reclaimable once read)
  Arch_acpi_nvs = 3,          // ACPI non-volatile storage
  Arch_firmware_reserved = 4, // reserved by the firmware, or of a type the loader does not know
  Arch_firmware_boot = 5,     // the boot services' code and data (and another program's loader
                              // memory), the firmware's while the kernel keeps the boot services
};
constexpr uint64_t md_type_mask = 0xf;
constexpr unsigned md_sub_type_shift = 4;
constexpr uint64_t md_kip_flag_bit = 1u << 8;
constexpr uint64_t md_addr_mask = ~uint64_t(0x3ff);
constexpr uint64_t md_block_size = 1024;
constexpr size_t md_off_first_word = 0;  // u64
constexpr size_t md_off_last = 8;        // u64, last address, inclusive

// First descriptor word: type, sub-type, flag and bits 10 to 63 of the first address.
constexpr uint64_t md_first_word(unsigned type, unsigned sub_type, bool kip_flag, uint64_t first) {
  return (first & md_addr_mask) | (uint64_t(sub_type & 0xf) << md_sub_type_shift) |
         (kip_flag ? md_kip_flag_bit : 0) | (type & md_type_mask);
}

// ELF program header types that mark the KIP and the kernel options segments.
constexpr uint32_t pt_kip = 0x10;
constexpr uint32_t pt_koptions = 0x11;

constexpr char utest_placeholder[] = "utest_opts=";
constexpr char hyp_feature[] = "arm:hyp";

}  // namespace kip
