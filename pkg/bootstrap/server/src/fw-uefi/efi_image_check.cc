// The loader's check that the firmware loaded all of it (efi_image_check.h).
// Layer: platform and board [loader_platform].
#include "efi_image_check.h"

#include "../include/le_bytes.h"
#include "../include/pe_layout.h"

namespace {

// In the check's own section, as its code is: read before relocation, and
// near the entry, whatever a damaged header cut further on.
[[gnu::section(".rodata.image_check")]] const char16_t incomplete_message[] =
    u"bootstrap: image incomplete: the firmware loaded less than the image needs\r\n";

IMAGE_CHECK_CODE bool fits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// Whether one section header's loaded bytes hold the span: the firmware
// copies the lesser of the virtual and the raw size.
IMAGE_CHECK_CODE bool section_covers(const unsigned char *section, const Linked_span &span) {
  uint64_t rva = le_read32(section + pe_layout::section_rva);
  uint64_t virtual_size = le_read32(section + pe_layout::section_virtual_size);
  uint64_t raw_size = le_read32(section + pe_layout::section_raw_size);
  uint64_t loaded = virtual_size < raw_size ? virtual_size : raw_size;
  return rva <= span.begin && span.end - rva <= loaded;
}

}  // namespace

bool pe_sections_cover(const unsigned char *base, const Linked_image &linked) {
  uint64_t signature_at = le_read32(base + pe_layout::dos_pe_offset);
  if (!fits(signature_at, pe_layout::signature_size + pe_layout::coff_header_size, linked.headers_end)) return false;
  if (le_read32(base + signature_at) != pe_layout::signature) return false;
  const unsigned char *coff = base + signature_at + pe_layout::signature_size;
  uint64_t count = le_read16(coff + pe_layout::coff_section_count);
  uint64_t table = signature_at + pe_layout::signature_size + pe_layout::coff_header_size +
                   le_read16(coff + pe_layout::coff_optional_size);
  if (!fits(table, count * pe_layout::section_header_size, linked.headers_end)) return false;
  bool code = false, data = false;
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char *section = base + table + i * pe_layout::section_header_size;
    code = code || section_covers(section, linked.code);
    data = data || section_covers(section, linked.data);
  }
  return code && data;
}

bool loaded_record_covers(const EFI_LOADED_IMAGE &record, const unsigned char *base,
                          const Linked_image &linked) {
  uint64_t first = reinterpret_cast<uint64_t>(record.ImageBase);
  uint64_t at = reinterpret_cast<uint64_t>(base);
  return first <= at && fits(at - first, linked.data.end, record.ImageSize);
}

EFI_STATUS efi_check_image_loaded(const unsigned char *base, const Linked_image &linked,
                                  EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  bool whole = pe_sections_cover(base, linked);
  void *interface = nullptr;
  EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  if (whole && system_table->BootServices->HandleProtocol(image_handle, &guid, &interface) == EFI_SUCCESS &&
      interface)
    whole = loaded_record_covers(*static_cast<const EFI_LOADED_IMAGE *>(interface), base, linked);
  if (whole) return EFI_SUCCESS;
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = system_table->ConOut;
  if (out) out->OutputString(out, reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(incomplete_message)));
  return EFI_LOAD_ERROR;
}
