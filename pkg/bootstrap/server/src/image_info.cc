// The image information header: reserved in the loader's data, filled by the
// image tool, which finds it by its magic.
// Layer: modules [loader_modules].
#include "loader_image.h"

namespace {

// The magic of boot_image_format.h, the fields zero.
constexpr Image_info empty_image_info() {
  Image_info info{};
  for (size_t i = 0; i < boot_image::magic_size; ++i) info.magic[i] = boot_image::image_info_magic[i];
  return info;
}

}  // namespace

__attribute__((used)) Image_info image_info = empty_image_info();
