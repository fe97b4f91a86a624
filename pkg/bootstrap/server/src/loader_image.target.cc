// Addresses of the running image, from the PE headers the firmware loaded.
// Layer: modules [loader_modules].
#include "loader_image.h"

#include "include/le_bytes.h"
#include "include/pe_layout.h"

// First byte of the PE headers, defined by gnu-efi's start-up stub.
extern "C" char ImageBase[];

namespace {

constexpr size_t optional_header_offset = pe_layout::signature_size + pe_layout::coff_header_size;

// Finds the optional header by following the offset stored at dos_pe_offset to the PE signature,
// then stepping over the signature and the COFF header. The headers must still be intact in
// memory, as they are read anew on each call.
const unsigned char *optional_header() {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(ImageBase);
  return base + le_read32(base + pe_layout::dos_pe_offset) + optional_header_offset;
}

}  // namespace

unsigned long image_base() { return reinterpret_cast<unsigned long>(ImageBase); }

unsigned long code_start() { return image_base() + le_read32(optional_header() + pe_layout::optional_entry_point); }

unsigned long loaded_image_end() {
  return image_base() + le_read32(optional_header() + pe_layout::optional_size_of_image);
}

// Takes the highest end among all sections, so the section table need not be sorted by address.
unsigned long loaded_data_end() {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(ImageBase);
  const unsigned char *coff = base + le_read32(base + pe_layout::dos_pe_offset) + pe_layout::signature_size;
  unsigned sections = le_read16(coff + pe_layout::coff_section_count);
  // The section table follows the optional header, whose size is read from the COFF header rather
  // than assumed.
  const unsigned char *section = optional_header() + le_read16(coff + pe_layout::coff_optional_size);
  unsigned long end = 0;
  for (unsigned i = 0; i < sections; ++i, section += pe_layout::section_header_size) {
    uint32_t virtual_size = le_read32(section + pe_layout::section_virtual_size);
    uint32_t raw_size = le_read32(section + pe_layout::section_raw_size);
    // With a virtual size of 0x1800 and a raw size of 0x2000, 0x1800 bytes count; a virtual size
    // of 0 falls back to the raw size.
    uint32_t loaded = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
    // The cast widens the sum, which could wrap in 32 bits.
    unsigned long e = le_read32(section + pe_layout::section_rva) + (unsigned long)loaded;
    if (e > end) end = e;
  }
  unsigned long image_end = loaded_image_end();
  return image_base() + end < image_end ? image_base() + end : image_end;
}
