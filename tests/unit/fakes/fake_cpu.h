// Host stand-ins for the processor: tests set register values and read back
// which barriers and cache operations the loader issued.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/cpu.h"

struct Fake_cpu {
  Fake_cpu() { sysreg[int(Sysreg::ID_AA64MMFR0_EL1)] = 5; }  // 48-bit physical addresses, as on the host
  uint64_t sysreg[int(Sysreg::CurrentEL) + 1] = {};
  struct Op {
    std::string what;  // "barrier", "clean", "clean+inval", "icache", "mask"
    uintptr_t addr;
    size_t size;
  };
  std::vector<Op> ops;

  void reset() { *this = Fake_cpu(); }
};

extern Fake_cpu fake_cpu;
