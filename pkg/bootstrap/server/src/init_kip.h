// Filling the kernel info page: memory descriptors, entry addresses, the block.
// Layer: modules [loader_modules].
#pragma once

#include "mbi.h"
#include "kernel_info.h"
#include "region_list.h"

void init_kip(q9_kernel_info_t *kip, boot_info_t *bi, q9util_q9mod_info *mbi, Region_list *ram,
              Region_list *regions);
