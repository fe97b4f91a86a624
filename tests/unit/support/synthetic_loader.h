// A small loader stand-in for tests and fuzzing: PE32+ headers and one data
// section that holds an unfilled image information header.
#pragma once

#include <stdint.h>

#include "tools/image-tool/common.h"

q9image::Bytes synthetic_loader(uint32_t data_size = 0x2000, uint32_t info_offset_in_data = 0x100);
