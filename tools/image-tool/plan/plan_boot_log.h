// What a boot's console log tells of the firmware the boot ran on: where it
// loaded the image, the RAM the loader found and the areas the firmware
// keeps. The plan of the same image on the same machine starts from these.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "plan_firmware.h"
#include "plan_run.h"

namespace plan {

struct Boot_log_firmware {
  uint64_t loaded_at = 0;          // the image's base
  std::vector<Ram_range> ram;      // as the loader's RAM lines say
  std::vector<Map_range> areas;    // the firmware's areas of the last regions list, as map ranges
};

// From the log of a boot of the image whose module information header lies
// modinfo_offset bytes from its base: the base is where the log's "modinfo"
// region lies, less that offset. Throws q9image::Error when the log holds no regions list, no
// single "modinfo" region or no RAM line.
Boot_log_firmware firmware_from_log(const std::string &log, uint64_t modinfo_offset);

}  // namespace plan
