// The firmwares of the runner's virt boards, as recorded when they start a
// UEFI application (tools/firmware-record): their memory map and the
// devicetree they hand over, and how each chooses where an image goes. The
// generic board's plan starts from them unless given a map or a boot log.
#pragma once

#include <stdint.h>

#include <string>

#include "plan_firmware.h"

namespace plan {

enum class Virt_firmware { uboot, edk2 };

// By the name --firmware takes: "uboot", "edk2".
bool virt_firmware_by_name(const std::string &name, Virt_firmware *f);

struct Recorded_firmware {
  std::string map_path;         // a firmware map file, in q9image(1)'s format
  std::string devicetree_path;  // empty: the firmware hands over none
  std::string what;             // for the plan's output
};

// The recorded files, beside the plan program (installed) or copied there
// by the build; throws q9image::Error when they are not there.
Recorded_firmware recorded_virt_firmware(Virt_firmware f);

// Given the RAM alone: the pages the firmware keeps at the top of the
// highest RAM range, as measured on the virt board, become its own.
void take_firmware_top(Firmware_model &model, Virt_firmware f);

// Where the firmware loads an image of file_size bytes whose PE image
// takes size_of_image bytes: its own page allocations, top-down, in the
// model's free memory, made on the model (the file's buffer, where the
// firmware reads the file first, is given back). 0 when it does not fit.
uint64_t firmware_load_address(Firmware_model &model, Virt_firmware f, uint64_t file_size,
                               uint64_t size_of_image);

}  // namespace plan
