// Physical memory of a planned boot: the loader's code on the host reads and
// writes physical addresses as pointers, as it does on the board, so the
// plan gives it the host's address space at the same addresses. Pages are
// mapped when first touched (nothing is reserved up front: a plan of a
// machine with many GiB of RAM costs only the pages the boot writes), and a
// touch outside what can be modelled ends the plan with the address.
#pragma once

#include <stdint.h>

namespace plan {

// Highest physical address the plan models: below it, host programs map
// nothing of their own on the hosts the tool runs on.
constexpr uint64_t model_limit = 1ull << 44;

// Installs the fault handler that maps pages on first touch. Addresses
// below the host's lowest mappable page cannot be modelled.
void start_memory_model();

// The lowest address the model can give the loader.
uint64_t lowest_modelled_address();

// memmove that leaves out the 2 MiB blocks of the source never touched:
// where a plan does not need the bytes (a module's data it did not load),
// moving them would map as many pages for nothing. The destination of a
// left-out block keeps what it held.
void move_touched(uint64_t dest, uint64_t src, uint64_t size);

// Host pointer of a physical address (the same number).
inline unsigned char *at(uint64_t pa) { return reinterpret_cast<unsigned char *>(pa); }

}  // namespace plan
