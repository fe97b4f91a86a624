/* The module information block handed to the root task. Little-endian, offsets
   from the start of the block. Shared by the loader, the stand-in kernel,
   kernels in C and the tests: the values are the Q9_MBI_ macros (plain C);
   C++ code uses the mbi:: names made from them. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define Q9_MBI_HEADER_SIZE 48
#define Q9_MBI_OFF_MODS_TABLE 16                /* u64: address of entry 0 */
#define Q9_MBI_OFF_MODS_COUNT 24                /* u32 */
#define Q9_MBI_ENTRY_SIZE 32
#define Q9_MBI_E_FLAGS 0                        /* u64: the module's type */
#define Q9_MBI_E_START 8                        /* u64: first byte */
#define Q9_MBI_E_END 16                         /* u64: one past the last byte */
#define Q9_MBI_E_CMDLINE 24                     /* u64: address of the command line, 0 for none */
#define Q9_MBI_MAX_MODS 128u

#ifdef __cplusplus
namespace mbi {

constexpr size_t header_size = Q9_MBI_HEADER_SIZE;
constexpr size_t off_mods_table = Q9_MBI_OFF_MODS_TABLE;
constexpr size_t off_mods_count = Q9_MBI_OFF_MODS_COUNT;
constexpr size_t entry_size = Q9_MBI_ENTRY_SIZE;
constexpr size_t e_flags = Q9_MBI_E_FLAGS;
constexpr size_t e_start = Q9_MBI_E_START;
constexpr size_t e_end = Q9_MBI_E_END;
constexpr size_t e_cmdline = Q9_MBI_E_CMDLINE;
constexpr unsigned max_mods = Q9_MBI_MAX_MODS;

}  // namespace mbi
#endif
