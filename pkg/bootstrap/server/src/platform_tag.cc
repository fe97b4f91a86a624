// The platform tag, built once per image with that image's platform name.
// Layer: modules [loader_modules].
#include "platform_tag.h"

#ifndef Q9_PLATFORM_NAME
// Host builds: the name of the board the specified loader targets.
#define Q9_PLATFORM_NAME "zynqmp"
#endif

namespace {

constexpr size_t length(const char *s) { return *s ? 1 + length(s + 1) : 0; }
static_assert(length(Q9_PLATFORM_NAME) > 0 &&
                  length(Q9_PLATFORM_NAME) < boot_image::platform_tag_name_size,
              "the platform name takes 1 to 15 characters");

// Copied byte by byte, so that the magic appears once in the image: here.
constexpr Platform_tag make_tag(const char *name) {
  Platform_tag tag{};
  for (size_t i = 0; i < boot_image::platform_tag_magic_size; ++i)
    tag.magic[i] = boot_image::platform_tag_magic[i];
  for (size_t i = 0; name[i]; ++i) tag.name[i] = name[i];
  return tag;
}

}  // namespace

__attribute__((used)) const Platform_tag platform_tag = make_tag(Q9_PLATFORM_NAME);
