// The firmware of a planned boot: its memory map, and the boot services the
// loader's firmware layer calls on it (the map read, page claims at an
// address), answered by the host's firmware model as a UEFI firmware
// answers them: a claim of free pages turns them into loader pages, a claim
// of anything else is refused. The loader's own claim and protection code
// runs on top. Here: the map file the planner reads.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/efi_firmware.h"

namespace plan {

using Map_range = host::Map_range;

// Names of UEFI memory types as the map file writes them.
const char *memory_type_name(uint32_t type);
bool memory_type_by_name(const std::string &name, uint32_t *type);

// A firmware map file: one range a line, "FIRST LAST TYPE" (addresses in
// hexadecimal with 0x, TYPE a name of memory_type_name or a number),
// "stack ADDRESS" for where the loader's stack lies and "devicetree
// ADDRESS" for where the firmware keeps the devicetree it hands over (a
// page start); '#' starts a comment.
// Throws q9image::Error naming the line.
struct Firmware_map_file {
  std::vector<Map_range> ranges;
  bool has_stack = false;
  uint64_t stack = 0;
  bool has_devicetree = false;  // "devicetree ADDRESS": where the firmware's devicetree lies
  uint64_t devicetree = 0;
};
Firmware_map_file read_firmware_map(const std::string &path);

// The planned boot's firmware: the host's firmware model as a tidy firmware
// answers, its map ordered (sorted, touching ranges of one type merged),
// descriptors 48 bytes apart with zeros between, a key that moves on with
// every change of the map.
class Firmware_model : public host::Efi_firmware {
public:
  Firmware_model();
};

extern Firmware_model firmware_model;

}  // namespace plan
