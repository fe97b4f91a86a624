// Filling the kernel info page: memory descriptors, entry addresses, the block.
// Layer: modules [loader_modules].
#pragma once

#include "mbi.h"
#include "kernel_info.h"
#include "region_list.h"

// Returns the number of memory descriptors written.
unsigned init_kip(q9_kernel_info_t *kip, boot_info_t *bi, q9util_q9mod_info *mbi, Region_list *ram,
                  Region_list *regions);

// The memory descriptors written again at the very end, once the board has
// read its firmware's final memory: the RAM descriptors from ram, the Arch
// descriptors (the firmware's areas) from areas, the loader's own
// descriptors kept; all in the order init_kip writes them. written: how many
// the KIP holds now (init_kip's count). Pure computation, no message: false,
// and the KIP as it was, when the new set does not fit its slots.
bool rewrite_kip_memory(q9_kernel_info_t *kip, unsigned *written, Region_list const &ram,
                        Region_list const &areas);
