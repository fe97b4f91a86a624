// Addresses of the running loader image and its image information header.
// Layer: modules [loader_modules].
#pragma once

#include <stddef.h>

#include "include/boot_image_format.h"
#include "include/le_bytes.h"

// Filled by the image tool (found by its magic) and moved to run-time
// addresses by init_modules_infos. Read and written byte by byte.
struct Image_info {
  char magic[boot_image::magic_size];
  unsigned char fields[boot_image::image_info_size - boot_image::magic_size];
};
static_assert(sizeof(Image_info) == boot_image::image_info_size, "image information header size");
extern Image_info image_info;

inline unsigned char *image_info_field(size_t offset) {
  return reinterpret_cast<unsigned char *>(&image_info) + offset;
}

// End of the loader's own code and data (the header's image_end).
inline unsigned long image_end() { return le_read64(image_info_field(boot_image::ii_image_end)); }

// Run-time address of the first byte of the loader image (the PE headers).
unsigned long image_base();
// First byte of the code, the entry point.
unsigned long code_start();
// One past the last byte of the loaded image, boot data included.
unsigned long loaded_image_end();
// One past the last byte the firmware loaded from the file: the end of the
// section data (the smaller of each section's VirtualSize and
// SizeOfRawData); behind it, up to loaded_image_end, lie zeros.
unsigned long loaded_data_end();
