// Placing and loading the ELF images of the kernel, root pager and root task.
#pragma once

#include <stdint.h>

#include "boot_modules.h"
#include "region.h"

enum Section_flags : uint32_t {
  Sect_read = 0x1,
  Sect_write = 0x2,
  Sect_exec = 0x4,
  Sect_alloc = 0x100,
  Sect_load = 0x200,
  Sect_kind_mask = 0xff0000,
};

// Kind codes, in bits 16 to 23 of the Section_flags word.
enum : uint32_t {
  Sect_kind_dynamic = 0x01,
  Sect_kind_kip = 0x10,
  Sect_kind_koptions = 0x11,
};
constexpr uint32_t sect_kind(uint32_t code) { return code << 16; }

// Context of every walk: begins with the module descriptor.
typedef int (*Elf_callback)(void *ctx, uint64_t p_offset, uint64_t p_filesz, uint64_t p_paddr,
                            uint64_t p_vaddr, uint64_t p_memsz, uint64_t p_align,
                            uint32_t flags);

int elf_walk(Elf_callback callback, void *ctx, const char **error, uint64_t *entry);

unsigned long long reserve_binary(Module_desc const &mod, Region::Type type,
                                  unsigned long min_align);
unsigned long long load_binary(Module_desc const &mod, const char *label,
                               unsigned long long offset);

// The loader's own code and data, ".bootstrap".
Region bootstrap_region();
