// The kernel info page and the kernel options record as the loader sees them:
// raw bytes inside the loaded kernel, reached through the offsets of
// kip_layout.h and kernel_options_layout.h.
// Layer: format readers [loader_formats].
#pragma once

#include <stdint.h>

#include "include/kernel_options_layout.h"
#include "include/kip_layout.h"

struct q9_kernel_info_t {
  unsigned char raw[kip::size];
};

struct Kernel_options {
  unsigned char raw[kopts::size];
};

// One memory descriptor of the KIP: two little-endian 64-bit words, the
// first with type, sub-type, flag and first address, the second with the
// last address (see kip::md_*).
struct Kip_mem_desc {
  unsigned char raw[kip::mem_desc_size];
};

// What init_kip writes into a node's KIP from the boot driver: the three
// entry addresses and the board's name (Platform_arm::platform_name).
struct boot_info_t {
  uint64_t kernel_entry;
  uint64_t pager0_entry;
  uint64_t roottask_entry;
  const char *platform_name = "";
};
