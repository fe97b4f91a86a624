// Placing and loading the ELF images of the kernel, root pager and root task.
// Layer: modules [loader_modules].
#pragma once

#include <stdint.h>

#include "elf_reader.h"
#include "region_list.h"

// The kernel's placement alignment when its own is smaller than asked for.
constexpr unsigned long kernel_align = 0x200000;

unsigned long long reserve_binary(Module_desc const &mod, Region::Type type,
                                  unsigned long min_align);
// Copies the segments and returns the entry as loaded; *entry_in_code (when
// not null) tells whether the entry lies in a loaded executable segment.
unsigned long long load_binary(Module_desc const &mod, const char *label,
                               unsigned long long offset, bool *entry_in_code = nullptr);

// One line per loaded executable segment, as loaded.
void print_executable_segments(Module_desc const &mod, unsigned long long offset);
