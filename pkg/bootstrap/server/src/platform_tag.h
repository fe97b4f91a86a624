// The platform the loader image was built for (a build setting of each
// image): the name the KIP's platform_name field gets and the image tool's
// "q9i:PT" attribute reads (include/boot_image_format.h).
// Layer: modules [loader_modules].
#pragma once

#include "include/boot_image_format.h"

struct Platform_tag {
  char magic[boot_image::platform_tag_magic_size];
  char name[boot_image::platform_tag_name_size];
};
static_assert(sizeof(Platform_tag) == boot_image::platform_tag_size, "platform tag layout");

extern const Platform_tag platform_tag;
