// The counter value the test firmware took when it called the loader.
#pragma once

#include <stdint.h>

inline uint64_t test_firmware_loader_start_counter() { return 0; }
