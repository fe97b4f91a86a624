// The module information block handed to the root task: where every module
// lies and its command line. Laid out as include/mbi_layout.h says; an
// entry's end is one past the module's last byte.
// Layer: modules [loader_modules].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/mbi_layout.h"

struct q9util_q9mod_entry {
  uint64_t flags;
  uint64_t start;
  uint64_t end;
  uint64_t cmdline;
};

struct q9util_q9mod_info {
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t mods_table;
  uint32_t mods_count;
  uint32_t padding;
  uint64_t reserved2;
  uint64_t reserved3;
};
static_assert(sizeof(q9util_q9mod_info) == mbi::header_size, "block header layout");
static_assert(offsetof(q9util_q9mod_info, mods_table) == mbi::off_mods_table, "block header layout");
static_assert(offsetof(q9util_q9mod_info, mods_count) == mbi::off_mods_count, "block header layout");
static_assert(sizeof(q9util_q9mod_entry) == mbi::entry_size, "block entry layout");
static_assert(offsetof(q9util_q9mod_entry, flags) == mbi::e_flags, "block entry layout");
static_assert(offsetof(q9util_q9mod_entry, start) == mbi::e_start, "block entry layout");
static_assert(offsetof(q9util_q9mod_entry, end) == mbi::e_end, "block entry layout");
static_assert(offsetof(q9util_q9mod_entry, cmdline) == mbi::e_cmdline, "block entry layout");

// A module the platform adds that is not part of the boot image; it fills
// its own entry's addresses.
class Internal_module {
public:
  virtual void fill_entry(q9util_q9mod_entry *entry) = 0;
  Internal_module *next = nullptr;
  const char *cmdline = nullptr;
};

struct Internal_module_list {
  Internal_module *first = nullptr;
  uint32_t count = 0;
};

// Room for the block of the boot image's modules and the internal ones,
// found in free RAM and entered as ".mbi_rt"; the header is filled, the
// entries not yet. Panics when no room is free.
q9util_q9mod_info *allocate_mbi(const Internal_module_list &mods);

// Fills the entries once the modules lie where they stay: kernel, root
// pagers and root tasks first, in record order, then the rest, then the
// internal modules.
void fill_mbi(q9util_q9mod_info *mbi, const Internal_module_list &mods);
