// The generic platform's hand-over of the UEFI firmware, read and checked by
// the stand-in kernel: the record of the internal module "uefi" (flags, PSCI
// conduit, system table, final memory map), the state the kernel starts in
// once the firmware is left (interrupts masked, no interrupt pending under
// its own vectors, boot services gone from the system table), and the KIP's
// RAM descriptors against the firmware's map.
//
// Expectations from the kernel command line:
//   exit=left|kept  the firmware was left, or its boot services were kept
//   psci=smc|hvc|none  the PSCI conduit the record names
#pragma once

#include <stdint.h>

struct Handover_view {
  const unsigned char *mbi;        // the module information block
  const unsigned char *kip_descs;  // node 0's KIP memory descriptors
  unsigned kip_slots;
  uint64_t daif_at_entry;          // DAIF as the kernel was entered
};

void report_uefi_handover(const Handover_view &v);
