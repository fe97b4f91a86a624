// Addresses of the running image, from the PE headers the firmware loaded.
// Layer: modules [loader_modules].
#include "loader_image.h"

#include "include/le_bytes.h"

// First byte of the PE headers, defined by gnu-efi's start-up stub.
extern "C" char ImageBase[];

namespace {

constexpr size_t pe_header_offset_field = 0x3c;  // in the DOS header
constexpr size_t optional_header_offset = 24;    // behind "PE\0\0" and the COFF header
constexpr size_t entry_point_field = 16;         // in the optional header
constexpr size_t size_of_image_field = 56;
constexpr size_t number_of_sections_field = 2;     // in the COFF header
constexpr size_t optional_header_size_field = 16;  // in the COFF header
constexpr size_t section_header_size = 40;
constexpr size_t section_virtual_size_field = 8;
constexpr size_t section_rva_field = 12;
constexpr size_t section_raw_size_field = 16;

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

unsigned long loaded_data_end() {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(ImageBase);
  const unsigned char *coff = base + le_read32(base + pe_header_offset_field) + 4;
  unsigned sections = le_read16(coff + number_of_sections_field);
  const unsigned char *section = optional_header() + le_read16(coff + optional_header_size_field);
  unsigned long end = 0;
  for (unsigned i = 0; i < sections; ++i, section += section_header_size) {
    uint32_t virtual_size = le_read32(section + section_virtual_size_field);
    uint32_t raw_size = le_read32(section + section_raw_size_field);
    uint32_t loaded = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
    unsigned long e = le_read32(section + section_rva_field) + (unsigned long)loaded;
    if (e > end) end = e;
  }
  unsigned long image_end = loaded_image_end();
  return image_base() + end < image_end ? image_base() + end : image_end;
}
