// The fields of a PE32+ image's headers that the loader reads of its own
// image in memory: offsets from the start of each header, little-endian.
// Shared by the loader and the tests (tools/pecoff.py reads the same fields).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pe_layout {

constexpr size_t dos_pe_offset = 0x3c;         // u32, in the DOS header: where "PE\0\0" is
constexpr uint32_t signature = 0x00004550;     // "PE\0\0"
constexpr size_t signature_size = 4;
constexpr size_t coff_header_size = 20;        // behind the signature
constexpr size_t coff_section_count = 2;       // u16
constexpr size_t coff_optional_size = 16;      // u16
constexpr size_t optional_entry_point = 16;    // u32, in the optional header
constexpr size_t optional_size_of_image = 56;  // u32
constexpr size_t section_header_size = 40;
constexpr size_t section_virtual_size = 8;     // u32
constexpr size_t section_rva = 12;             // u32
constexpr size_t section_raw_size = 16;        // u32

}  // namespace pe_layout
