// The module information block handed to the root task. Little-endian, offsets
// from the start of the block. Shared by the loader, the stand-in kernel and the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mbi {

constexpr size_t header_size = 48;
constexpr size_t off_mods_table = 16;  // u64
constexpr size_t off_mods_count = 24;  // u32
constexpr size_t entry_size = 32;
constexpr size_t e_flags = 0;          // u64
constexpr size_t e_start = 8;          // u64
constexpr size_t e_end = 16;           // u64
constexpr size_t e_cmdline = 24;       // u64
constexpr unsigned max_mods = 128;

}  // namespace mbi
