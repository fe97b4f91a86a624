// Host stand-in for physical memory: a simulated RAM of a given size that
// repeats at every multiple of it, as the board's DRAM does in its 2 GiB
// window. Only written words are stored; the rest reads as `fill`. Every
// access is logged in order. Nothing here touches host memory at the
// simulated addresses (host address 0 least of all).
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

struct Fake_phys {
  // A power of two; addresses alias modulo this size.
  uint64_t ram_size = 1ull << 32;
  // What never-written words read as.
  uint64_t fill = 0;

  struct Access {
    bool write;
    uint64_t pa;
    uint64_t value;
    bool operator==(const Access &o) const {
      return write == o.write && pa == o.pa && value == o.value;
    }
  };
  std::vector<Access> log;
  std::map<uint64_t, uint64_t> words;  // by offset into the simulated RAM

  uint64_t offset(uint64_t pa) const { return pa & (ram_size - 1); }
  void reset() { *this = Fake_phys(); }
};

extern Fake_phys fake_phys;
