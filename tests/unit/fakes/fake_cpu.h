// Host stand-ins for the processor: tests set register values and read back
// which barriers and cache operations the loader issued.
#pragma once

#include <stdint.h>

#include <functional>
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
  // PAR_EL1's answer to a translation of an address; unset: every address
  // mapped one to one as device memory (nGnRnE).
  std::function<uint64_t(uint64_t)> translate;
  // The addresses translated, in order.
  std::vector<uint64_t> translated;

  void reset() { *this = Fake_cpu(); }
};

extern Fake_cpu fake_cpu;
