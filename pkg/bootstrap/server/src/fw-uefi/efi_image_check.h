// Whether the firmware loaded all of the loader image, asked first of all,
// before the image relocates itself (its relocation records lie at the end
// of its data) and before any constructor: a firmware that followed a
// damaged PE header may have loaded less than the linker placed.
// Everything here runs unrelocated: position-independent code in a section
// of its own near the entry, no data that holds an address, no calls out of
// this file but the firmware's.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

#include "efi_api.h"

#define IMAGE_CHECK_CODE [[gnu::section(".text.image_check")]]

// [begin, end) of the image, offsets from its base.
struct Linked_span {
  uint64_t begin, end;
};

// The image as the linker placed it: the PE headers in [0, headers_end),
// then the code and the data, each of which a section of the headers must
// cover.
struct Linked_image {
  uint64_t headers_end;
  Linked_span code, data;
};

// Whether the PE headers at base name sections whose virtual and raw sizes
// both cover the linked code and the linked data; false also when the
// headers do not fit in front of the code or lack the PE signature.
IMAGE_CHECK_CODE bool pe_sections_cover(const unsigned char *base, const Linked_image &linked);

// Whether the firmware's loaded-image record holds the image at base up to
// the linked end of its data.
IMAGE_CHECK_CODE bool loaded_record_covers(const EFI_LOADED_IMAGE &record, const unsigned char *base,
                                           const Linked_image &linked);

// EFI_SUCCESS when the firmware loaded the whole image (without a
// loaded-image record, as far as the headers tell); else one line on ConOut
// and EFI_LOAD_ERROR, which goes back to the firmware.
IMAGE_CHECK_CODE EFI_STATUS efi_check_image_loaded(const unsigned char *base, const Linked_image &linked,
                                                   EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
