// The memory map of the project's test firmware on the emulated ZCU102, the
// plan's default for that board: RAM free but for the loaded image, the
// firmware's code, data and stack in the on-chip memory, the hand-off pages
// at its top. Where its data and stack end is a property of the built
// firmware, read from its ELF symbols (fw.elf beside the plan program,
// installed or in the build tree).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plan_firmware.h"

namespace plan {

struct Test_firmware_map {
  bool found = false;          // false: fw.elf not found, the whole OCM is taken as the firmware's
  std::string path;
  std::vector<Map_range> ocm;  // the on-chip memory's ranges
  uint64_t stack = 0;          // a frame near the top of the firmware's stack
};

Test_firmware_map test_firmware_map();

}  // namespace plan
