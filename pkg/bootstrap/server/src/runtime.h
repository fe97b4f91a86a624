// What the C and C++ runtime needs on the board before any other code runs.
// Layer: boot driver [loader_core].
#pragma once

#include <stdint.h>

// The virtual counter (CNTVCT_EL0) as the loader's first instruction of its
// own took it: the start mark of a boot's cost where the firmware gives none
// (bench/generic.py finds it by its symbol; nothing in the loader reads it).
extern "C" uint64_t loader_start_counter;
void record_start_counter();

// Points the thread register at the image's thread-local block: the C library
// keeps errno there. First thing in efi_main, before any constructor.
void init_thread_pointer();
