// The counter value the test firmware took right before it called the
// loader, from its hand-off block (fw_abi.h in the formats folder).
// Only the emulated ZCU102 has that firmware; elsewhere the value is unknown (0).
#pragma once

#include <stdint.h>

#if defined(STANDIN_FW_HANDOFF)
#include "fw_abi.h"

inline uint64_t test_firmware_loader_start_counter() {
  auto const *h = reinterpret_cast<volatile const Fw_handoff *>(uintptr_t(FW_HANDOFF_ADDRESS));
  return h->magic == FW_HANDOFF_MAGIC ? h->counter_at_entry : 0;
}
#else
inline uint64_t test_firmware_loader_start_counter() { return 0; }
#endif
