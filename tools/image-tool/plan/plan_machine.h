// The pieces of the loader that only run on the board, as the plan answers
// them: the running image's addresses, the processor's registers, the RAM
// probe's accesses, the cache maintenance (nothing to do on the host).
#pragma once

#include <stdint.h>

#include "pe_file.h"

namespace plan {

// The loader image as the firmware placed it.
void set_loaded_image(uint64_t base, uint32_t size_of_image, q9image::Pe_file const &pe);
// CurrentEL as the loader reads it.
void set_processor_level(unsigned el);
// The probe's view of DRAM: size bytes at 0, repeated at every multiple of
// size below the probe's ceiling (a power of two); 0: no repetition, the
// probe finds its whole window (as on the emulated board by default).
void set_probe_ram(uint64_t size);

}  // namespace plan
