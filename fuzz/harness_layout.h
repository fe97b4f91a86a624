// Where the fuzz targets' simulated RAM lies: one mapping at a fixed host
// address, so that physical addresses in inputs and seeds mean the same on
// every run. The RAM list covers two parts of it, below and above a hole
// that is not mapped at all.
#pragma once

#include <stdint.h>

namespace fuzz {

constexpr uint64_t ram_base = 0x40000000;
constexpr uint64_t ram_size = 8ull << 20;
constexpr uint64_t hole_begin = ram_base + (3ull << 20);
constexpr uint64_t hole_end = ram_base + (4ull << 20);  // exclusive

}  // namespace fuzz
