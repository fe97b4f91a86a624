// Reading ELF64 images for AArch64: the program headers as a walk.
// Layer: format readers [loader_formats].
#pragma once

#include <stdint.h>

#include "include/kip_layout.h"
#include "module_desc.h"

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
  Sect_kind_kip = kip::pt_kip,
  Sect_kind_koptions = kip::pt_koptions,
};
constexpr uint32_t sect_kind(uint32_t code) { return code << 16; }

// Context of every walk: begins with the module descriptor.
// The callback gets each program header but the empty ones, in file order;
// a result other than 0 ends the walk with it.
typedef int (*Elf_callback)(void *ctx, uint64_t p_offset, uint64_t p_filesz, uint64_t p_paddr,
                            uint64_t p_vaddr, uint64_t p_memsz, uint64_t p_align,
                            uint32_t flags);

// Walks the module's program headers; -1 with *error set when the module is
// no AArch64 ELF64 image; panics when a header or a segment's file bytes lie
// outside the module. *entry (when not null) gets the entry address.
int elf_walk(Elf_callback callback, void *ctx, const char **error, uint64_t *entry);

// The name a message shows for a module.
inline const char *elf_shown_name(Module_desc const &mod) { return mod.name ? mod.name : "[Unknown]"; }
