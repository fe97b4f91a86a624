// Presetting free RAM with one byte value ("-presetmem=").
// Layer: modules [loader_modules].
#pragma once

#include "mbi.h"
#include "support.h"

// Fills the inclusive range [begin, end] of physical memory with value, and
// reports it.
void verbose_memset(unsigned long begin, unsigned long end, q9_uint8_t value);

// Fills every byte of RAM that no entry of the regions list covers with value,
// except the firmware's memory, the loader's stack and, when mbi is given,
// every module the block lists (the root task is told they are there, also
// those whose images the ELF loader has released).
void preset_free_ram(q9_uint8_t value, q9util_q9mod_info const *mbi = nullptr);

// Calls fill(begin, end) for every part of [begin, end] that no protected
// range (firmware_regions.h) and no module listed in mbi (may be null)
// covers, in ascending order: presetting writes only those.
void for_each_unprotected_part(unsigned long long begin, unsigned long long end,
                               q9util_q9mod_info const *mbi,
                               void (*fill)(unsigned long long, unsigned long long, void *),
                               void *ctx);
