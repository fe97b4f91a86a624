/* Fields of the kernel info page (KIP) that the loader reads or writes.
   Byte offsets from the start of the page; little-endian. Shared by the
   loader, the stand-in kernel, kernels in C and the tests: the values are
   the Q9_KIP_ macros (plain C); C++ code uses the kip:: names made from them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define Q9_KIP_MAGIC 0x4BE63951u                /* "Q9", 0xE6, "K" */
#define Q9_KIP_SIZE 0x2f8                       /* 760 bytes */
#define Q9_KIP_PAGE 4096

#define Q9_KIP_OFF_MAGIC 0                      /* u32 */
#define Q9_KIP_OFF_VERSION 8                    /* u32 */
#define Q9_KIP_OFF_STRINGS_OFFSET 0x10          /* u8, in units of Q9_KIP_STRINGS_UNIT bytes */
#define Q9_KIP_STRINGS_UNIT 16
#define Q9_KIP_OFF_NODE 0x19                    /* u8 */
#define Q9_KIP_OFF_PAGER0_IP 72                 /* u64 */
#define Q9_KIP_OFF_ROOTTASK_IP 136              /* u64 */
#define Q9_KIP_OFF_MEM_DESC_COUNT 168           /* u32 */
#define Q9_KIP_OFF_MEM_DESC_OFFSET 172          /* u32 */
#define Q9_KIP_OFF_MBI_ADDRESS 448              /* u64 */
#define Q9_KIP_OFF_PLATFORM_NAME 480            /* 16 bytes */
#define Q9_KIP_PLATFORM_NAME_SIZE 16
/* The platform name the loader writes there (the one board built), zero-filled
   to the field's size. */
#define Q9_KIP_PLATFORM_NAME_ZYNQMP "zynqmp"

#define Q9_KIP_VERSION_MASK 0xFF00FFFFu
#define Q9_KIP_VERSION_EXPECTED 0x87004444u

/* Processor identification registers, written by the platform (u64 each). */
#define Q9_KIP_OFF_MIDR 0x1f8
#define Q9_KIP_OFF_MPIDR 0x200
#define Q9_KIP_OFF_REVIDR 0x208
#define Q9_KIP_OFF_ID_PFR0 0x210
#define Q9_KIP_OFF_ID_PFR1 0x218
#define Q9_KIP_OFF_ID_DFR0 0x228
#define Q9_KIP_OFF_ID_AFR0 0x230
#define Q9_KIP_OFF_ID_MMFR0 0x238
#define Q9_KIP_OFF_ID_MMFR1 0x240
#define Q9_KIP_OFF_ID_MMFR2 0x248
#define Q9_KIP_OFF_ID_MMFR3 0x250
#define Q9_KIP_OFF_ID_ISAR0 0x258
#define Q9_KIP_OFF_ID_ISAR1 0x260
#define Q9_KIP_OFF_ID_ISAR2 0x268
#define Q9_KIP_OFF_ID_ISAR3 0x270
#define Q9_KIP_OFF_ID_ISAR4 0x278
#define Q9_KIP_OFF_ID_ISAR5 0x280
#define Q9_KIP_OFF_ID_ISAR6 0x288
#define Q9_KIP_OFF_ID_AA64DFR0 0x2a8
#define Q9_KIP_OFF_ID_AA64DFR1 0x2b0
#define Q9_KIP_OFF_ID_AA64ISAR0 0x2b8
#define Q9_KIP_OFF_ID_AA64ISAR1 0x2c0
#define Q9_KIP_OFF_ID_AA64ISAR2 0x2c8
#define Q9_KIP_OFF_ID_AA64MMFR0 0x2d0
#define Q9_KIP_OFF_ID_AA64MMFR1 0x2d8
#define Q9_KIP_OFF_ID_AA64PFR0 0x2e8
#define Q9_KIP_OFF_ID_AA64PFR1 0x2f0

/* Memory descriptor: 16 bytes. */
#define Q9_KIP_MEM_DESC_SIZE 16
#define Q9_KIP_MD_CONVENTIONAL 1
#define Q9_KIP_MD_RESERVED 2
#define Q9_KIP_MD_PAGER0 3
#define Q9_KIP_MD_INFO 13
#define Q9_KIP_MD_BOOT 14
#define Q9_KIP_MD_ARCH 15
#define Q9_KIP_MD_TYPE_MASK 0xfu
#define Q9_KIP_MD_SUB_TYPE_SHIFT 4
#define Q9_KIP_MD_KIP_FLAG_BIT 0x100u
#define Q9_KIP_MD_ADDR_MASK 0xFFFFFFFFFFFFFC00ull
#define Q9_KIP_MD_BLOCK_SIZE 1024
#define Q9_KIP_MD_OFF_FIRST_WORD 0              /* u64 */
#define Q9_KIP_MD_OFF_LAST 8                    /* u64, last address, inclusive */

/* First descriptor word: type, sub-type, flag and bits 10 to 63 of the first address. */
#define Q9_KIP_MD_FIRST_WORD(type, sub_type, kip_flag, first)                                    \
  (((uint64_t)(first) & Q9_KIP_MD_ADDR_MASK) | ((uint64_t)((sub_type) & 0xf) << Q9_KIP_MD_SUB_TYPE_SHIFT) | \
   ((kip_flag) ? Q9_KIP_MD_KIP_FLAG_BIT : 0) | ((type) & Q9_KIP_MD_TYPE_MASK))

/* ELF program header types that mark the KIP and the kernel options segments. */
#define Q9_KIP_PT_KIP 0x10
#define Q9_KIP_PT_KOPTIONS 0x11

#define Q9_KIP_UTEST_PLACEHOLDER "utest_opts="
#define Q9_KIP_HYP_FEATURE "arm:hyp"

#ifdef __cplusplus
namespace kip {

constexpr uint32_t magic = Q9_KIP_MAGIC;
constexpr size_t size = Q9_KIP_SIZE;
constexpr size_t page = Q9_KIP_PAGE;

constexpr size_t off_magic = Q9_KIP_OFF_MAGIC;
constexpr size_t off_version = Q9_KIP_OFF_VERSION;
constexpr size_t off_strings_offset = Q9_KIP_OFF_STRINGS_OFFSET;
constexpr unsigned strings_unit = Q9_KIP_STRINGS_UNIT;
constexpr size_t off_node = Q9_KIP_OFF_NODE;
constexpr size_t off_pager0_ip = Q9_KIP_OFF_PAGER0_IP;
constexpr size_t off_roottask_ip = Q9_KIP_OFF_ROOTTASK_IP;
constexpr size_t off_mem_desc_count = Q9_KIP_OFF_MEM_DESC_COUNT;
constexpr size_t off_mem_desc_offset = Q9_KIP_OFF_MEM_DESC_OFFSET;
constexpr size_t off_mbi_address = Q9_KIP_OFF_MBI_ADDRESS;
constexpr size_t off_platform_name = Q9_KIP_OFF_PLATFORM_NAME;
constexpr size_t platform_name_size = Q9_KIP_PLATFORM_NAME_SIZE;
struct Platform_name {
  char text[platform_name_size];
};
constexpr Platform_name platform_name_zynqmp = {Q9_KIP_PLATFORM_NAME_ZYNQMP};

constexpr uint32_t version_mask = Q9_KIP_VERSION_MASK;
constexpr uint32_t version_expected = Q9_KIP_VERSION_EXPECTED;

constexpr size_t off_midr = Q9_KIP_OFF_MIDR;
constexpr size_t off_mpidr = Q9_KIP_OFF_MPIDR;
constexpr size_t off_revidr = Q9_KIP_OFF_REVIDR;
constexpr size_t off_id_pfr0 = Q9_KIP_OFF_ID_PFR0;
constexpr size_t off_id_pfr1 = Q9_KIP_OFF_ID_PFR1;
constexpr size_t off_id_dfr0 = Q9_KIP_OFF_ID_DFR0;
constexpr size_t off_id_afr0 = Q9_KIP_OFF_ID_AFR0;
constexpr size_t off_id_mmfr0 = Q9_KIP_OFF_ID_MMFR0;
constexpr size_t off_id_mmfr1 = Q9_KIP_OFF_ID_MMFR1;
constexpr size_t off_id_mmfr2 = Q9_KIP_OFF_ID_MMFR2;
constexpr size_t off_id_mmfr3 = Q9_KIP_OFF_ID_MMFR3;
constexpr size_t off_id_isar0 = Q9_KIP_OFF_ID_ISAR0;
constexpr size_t off_id_isar1 = Q9_KIP_OFF_ID_ISAR1;
constexpr size_t off_id_isar2 = Q9_KIP_OFF_ID_ISAR2;
constexpr size_t off_id_isar3 = Q9_KIP_OFF_ID_ISAR3;
constexpr size_t off_id_isar4 = Q9_KIP_OFF_ID_ISAR4;
constexpr size_t off_id_isar5 = Q9_KIP_OFF_ID_ISAR5;
constexpr size_t off_id_isar6 = Q9_KIP_OFF_ID_ISAR6;
constexpr size_t off_id_aa64dfr0 = Q9_KIP_OFF_ID_AA64DFR0;
constexpr size_t off_id_aa64dfr1 = Q9_KIP_OFF_ID_AA64DFR1;
constexpr size_t off_id_aa64isar0 = Q9_KIP_OFF_ID_AA64ISAR0;
constexpr size_t off_id_aa64isar1 = Q9_KIP_OFF_ID_AA64ISAR1;
constexpr size_t off_id_aa64isar2 = Q9_KIP_OFF_ID_AA64ISAR2;
constexpr size_t off_id_aa64mmfr0 = Q9_KIP_OFF_ID_AA64MMFR0;
constexpr size_t off_id_aa64mmfr1 = Q9_KIP_OFF_ID_AA64MMFR1;
constexpr size_t off_id_aa64pfr0 = Q9_KIP_OFF_ID_AA64PFR0;
constexpr size_t off_id_aa64pfr1 = Q9_KIP_OFF_ID_AA64PFR1;

constexpr size_t mem_desc_size = Q9_KIP_MEM_DESC_SIZE;
enum Mem_desc_type : unsigned {
  Md_conventional = Q9_KIP_MD_CONVENTIONAL,
  Md_reserved = Q9_KIP_MD_RESERVED,
  Md_pager0 = Q9_KIP_MD_PAGER0,
  Md_info = Q9_KIP_MD_INFO,
  Md_boot = Q9_KIP_MD_BOOT,
  Md_arch = Q9_KIP_MD_ARCH,
};
constexpr uint64_t md_type_mask = Q9_KIP_MD_TYPE_MASK;
constexpr unsigned md_sub_type_shift = Q9_KIP_MD_SUB_TYPE_SHIFT;
constexpr uint64_t md_kip_flag_bit = Q9_KIP_MD_KIP_FLAG_BIT;
constexpr uint64_t md_addr_mask = Q9_KIP_MD_ADDR_MASK;
constexpr uint64_t md_block_size = Q9_KIP_MD_BLOCK_SIZE;
constexpr size_t md_off_first_word = Q9_KIP_MD_OFF_FIRST_WORD;
constexpr size_t md_off_last = Q9_KIP_MD_OFF_LAST;

constexpr uint64_t md_first_word(unsigned type, unsigned sub_type, bool kip_flag, uint64_t first) {
  return Q9_KIP_MD_FIRST_WORD(type, sub_type, kip_flag, first);
}

constexpr uint32_t pt_kip = Q9_KIP_PT_KIP;
constexpr uint32_t pt_koptions = Q9_KIP_PT_KOPTIONS;

constexpr char utest_placeholder[] = Q9_KIP_UTEST_PLACEHOLDER;
constexpr char hyp_feature[] = Q9_KIP_HYP_FEATURE;

}  // namespace kip
#endif
