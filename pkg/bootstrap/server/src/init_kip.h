// Filling the kernel info page: memory descriptors, entry addresses, the block.
#pragma once

#include "boot_modules.h"
#include "kernel_info.h"
#include "region.h"

void init_kip(q9_kernel_info_t *kip, boot_info_t *bi, q9util_q9mod_info *mbi, Region_list *ram,
              Region_list *regions);
