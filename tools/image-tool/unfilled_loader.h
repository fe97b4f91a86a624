// The loader an image was built from, taken back out of the image: what
// the build added (the boot data, the filled image information header, an
// .sbat section) removed, so that building again gives the same image.
#pragma once

#include "byte_io.h"
#include "common.h"
#include "image_reader.h"

namespace q9image {

struct Unfilled_loader {
  Bytes loader;
  Bytes sbat;          // the added .sbat section's contents; empty when none
  bool signed_image;   // its signatures are not part of the loader
};

// Throws Error when the image is not laid out as q9image builds images.
Unfilled_loader unfilled_loader(const Byte_source &image, const Image_contents &contents);

}  // namespace q9image
