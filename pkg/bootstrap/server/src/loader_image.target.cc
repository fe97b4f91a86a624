// Addresses of the running image, from the PE headers the firmware loaded.
#include "loader_image.h"

#include "include/le_bytes.h"

// First byte of the PE headers, defined by gnu-efi's start-up stub.
extern "C" char ImageBase[];

namespace {

constexpr size_t pe_header_offset_field = 0x3c;  // in the DOS header
constexpr size_t optional_header_offset = 24;    // behind "PE\0\0" and the COFF header
constexpr size_t entry_point_field = 16;         // in the optional header
constexpr size_t size_of_image_field = 56;

const unsigned char *optional_header() {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(ImageBase);
  return base + le_read32(base + pe_header_offset_field) + optional_header_offset;
}

}  // namespace

unsigned long image_base() { return reinterpret_cast<unsigned long>(ImageBase); }

unsigned long code_start() { return image_base() + le_read32(optional_header() + entry_point_field); }

unsigned long loaded_image_end() {
  return image_base() + le_read32(optional_header() + size_of_image_field);
}
