// The image check ahead of the self-relocation: gnu-efi's start-up stub
// calls its relocation routine first, and the link (target.cmake) makes
// that call reach this one, which checks, then relocates.
// Layer: platform and board [loader_platform].
#include "efi_image_check.h"

// The linker's places, reached relative to the code (hidden: no GOT entry,
// which would need the relocation that has not run yet).
extern "C" {
[[gnu::visibility("hidden")]] extern char _code_start[], _data[], _edata[];
EFI_STATUS __real__relocate(long image_base, void *dynamic, EFI_HANDLE image_handle,
                            EFI_SYSTEM_TABLE *system_table);
IMAGE_CHECK_CODE EFI_STATUS __wrap__relocate(long image_base, void *dynamic, EFI_HANDLE image_handle,
                                             EFI_SYSTEM_TABLE *system_table);
}

namespace {

IMAGE_CHECK_CODE uint64_t offset_of(const char *place, long image_base) {
  return reinterpret_cast<uint64_t>(place) - static_cast<uint64_t>(image_base);
}

}  // namespace

EFI_STATUS __wrap__relocate(long image_base, void *dynamic, EFI_HANDLE image_handle,
                            EFI_SYSTEM_TABLE *system_table) {
  // The PE headers fill the page in front of the entry; the code section
  // runs from there to the data, the data section to the link's end.
  uint64_t code = offset_of(_code_start, image_base), data = offset_of(_data, image_base);
  const Linked_image linked = {code, {code, data}, {data, offset_of(_edata, image_base)}};
  EFI_STATUS status = efi_check_image_loaded(reinterpret_cast<const unsigned char *>(image_base), linked,
                                             image_handle, system_table);
  if (status != EFI_SUCCESS) return status;
  return __real__relocate(image_base, dynamic, image_handle, system_table);
}
