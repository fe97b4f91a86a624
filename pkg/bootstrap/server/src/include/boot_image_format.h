// Layout of the boot data that the image tool appends to the loader image and
// that the loader reads at start-up. Little-endian, fixed byte offsets.
// Shared by the loader, the image tool, the tests and the fuzzers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "le_bytes.h"

namespace boot_image {

// Image information header: a packed 96-byte variable in the loader's data.
constexpr char image_info_magic[] = "<< Mivo Bootstrap Image Info >>";  // 31 chars + NUL = 32 bytes
constexpr size_t image_info_size = 96;
constexpr size_t ii_magic = 0;             // 32 bytes
constexpr size_t ii_unnamed0 = 32;         // u32, written 0
constexpr size_t ii_fill_mark = 36;        // u32, 2 once filled
constexpr size_t ii_unnamed3 = 40;         // u64, written 3
constexpr size_t ii_image_start = 48;      // u64
constexpr size_t ii_image_end = 56;        // u64
constexpr size_t ii_appended_start = 64;   // u64
constexpr size_t ii_extra_address = 72;    // u64
constexpr size_t ii_modinfo_offset = 80;   // u64
constexpr size_t ii_attrs_offset = 88;     // u64
constexpr uint32_t fill_mark_filled = 2;
constexpr uint64_t unnamed3_value = 3;

// Module information header, 56 bytes, 8-byte aligned.
constexpr char modinfo_hdr_magic[] = "<< Mivo-bootstrap-modinfo-hdr >>";  // 32 chars, stored without NUL
constexpr size_t magic_size = 32;
constexpr size_t mod_header_size = 56;
constexpr size_t mh_magic = 0;
constexpr size_t mh_module_count = 32;        // u32
constexpr size_t mh_padding = 36;             // u32
constexpr size_t mh_cmdline_offset = 40;      // u64, from header start
constexpr size_t mh_first_module_offset = 48; // u64, from header start

// Module record, 96 bytes; every offset counts from the record's first byte.
constexpr char modinfo_mod_magic[] = "<< Mivo-bootstrap-modinfo-mod >>";  // 32 chars, no NUL
constexpr size_t mod_info_size = 96;
constexpr size_t mi_magic = 0;
constexpr size_t mi_flags = 32;           // u64, bits 0..2 = Mod_type
constexpr size_t mi_start_offset = 40;    // s64
constexpr size_t mi_size = 48;            // u32
constexpr size_t mi_second_size = 52;     // u32
constexpr size_t mi_name_offset = 56;     // u64
constexpr size_t mi_cmdline_offset = 64;  // u64
constexpr size_t mi_md5_alt_offset = 72;  // u64
constexpr size_t mi_md5_offset = 80;      // u64
constexpr size_t mi_attrs_offset = 88;    // u64, 0 = none
constexpr uint64_t mod_type_mask = 7;

enum Mod_type : unsigned {
  Mod_plain = 0,
  Mod_kernel = 1,
  Mod_pager0 = 2,
  Mod_roottask = 3,
};

// Attribute list: "ATTR", then records of
//   marker (bit 7 set; bits 0-1 key-length width code, bits 2-3 value-length width code),
//   key length, value length, key bytes, value bytes;
// ended by a byte with bit 7 clear.
constexpr char attr_tag[4] = {'A', 'T', 'T', 'R'};
constexpr uint8_t attr_marker_bit = 0x80;
constexpr unsigned attr_key_width_code(uint8_t marker) { return marker & 3u; }
constexpr unsigned attr_value_width_code(uint8_t marker) { return (marker >> 2) & 3u; }

// One past the attribute list at list, its end byte included; list itself
// when the position has no "ATTR" tag (an empty list takes no bytes).
inline const uint8_t *attr_list_end(const uint8_t *list) {
  for (size_t i = 0; i < sizeof attr_tag; ++i)
    if (list[i] != uint8_t(attr_tag[i])) return list;
  const uint8_t *p = list + sizeof attr_tag;
  while (*p & attr_marker_bit) {
    unsigned kw = 1u << attr_key_width_code(*p), vw = 1u << attr_value_width_code(*p);
    uint64_t klen = le_read(p + 1, kw), vlen = le_read(p + 1 + kw, vw);
    p += 1 + kw + vw + klen + vlen;
  }
  return p + 1;
}

// The boot data digest, checked by the loader's "-verify": an image
// attribute whose value is the MD5, as 32 lower-case hexadecimal digits
// (no NUL), of the bytes [header, boot_data_end(header)): the module
// information header, the records and every string and attribute list they
// point to. The image tool lays these out back to back behind the header.
constexpr char boot_data_digest_key[] = "q9i:BDmd5";
constexpr size_t boot_data_digest_length = 32;

inline const uint8_t *string_end(const uint8_t *s) {
  while (*s) ++s;
  return s + 1;
}

// One past the last string: the loader command line and each record's
// name, command line and both MD5 texts. Every one of them must already be
// known to lie inside the image.
inline const uint8_t *strings_end(const uint8_t *header) {
  const uint32_t count = le_read32(header + mh_module_count);
  const uint8_t *first = header + le_read64(header + mh_first_module_offset);
  const uint8_t *end = string_end(header + le_read64(header + mh_cmdline_offset));
  const size_t strings[] = {mi_name_offset, mi_cmdline_offset, mi_md5_alt_offset, mi_md5_offset};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *r = first + mod_info_size * i;
    for (size_t field : strings) {
      const uint8_t *e = string_end(r + le_read64(r + field));
      if (e > end) end = e;
    }
  }
  return end;
}

// One past the last byte the digest covers: the largest end of the records,
// the strings and each record's attribute list (same condition).
inline const uint8_t *boot_data_end(const uint8_t *header) {
  const uint32_t count = le_read32(header + mh_module_count);
  const uint8_t *first = header + le_read64(header + mh_first_module_offset);
  const uint8_t *end = first + mod_info_size * count;
  const uint8_t *strings = strings_end(header);
  if (strings > end) end = strings;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *r = first + mod_info_size * i;
    const uint8_t *e = attr_list_end(r + le_read64(r + mi_attrs_offset));
    if (e > end) end = e;
  }
  return end;
}

// Platform tag: 32 bytes in the loader's data, found by the image tool by
// its magic (16 bytes, stored without NUL): the platform the image was built
// for, NUL-filled to 16 bytes with byte 15 always 0. The loader writes the
// same name into the KIP's platform_name; the image tool into "q9i:PT".
constexpr char platform_tag_magic[] = "<<q9boot board>>";
constexpr size_t platform_tag_magic_size = 16;
constexpr size_t platform_tag_name_size = 16;
constexpr size_t platform_tag_size = platform_tag_magic_size + platform_tag_name_size;
// The name of a loader without a tag: the ZynqMP board, the only one before.
constexpr char untagged_platform_name[] = "zynqmp";

constexpr uint64_t page_size = 4096;
// The lowest address of the moved modules when "-modaddr" does not say;
// the command line the tool writes by default spells the same address out.
constexpr uint64_t default_mod_addr = 0x01100000;
constexpr char default_loader_cmdline[] = "bootstrap -modaddr 0x01100000";

// The hexadecimal number at the end of text, for the check below.
constexpr uint64_t trailing_hex(const char *text, size_t length) {
  uint64_t value = 0, scale = 1;
  for (size_t i = length; i > 0 && text[i - 1] != 'x'; --i, scale *= 16) {
    char c = text[i - 1];
    value += scale * uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}
static_assert(trailing_hex(default_loader_cmdline, sizeof default_loader_cmdline - 1) == default_mod_addr,
              "the default command line names the default module address");
// Slots of the loader's module sorter: its own bound, not the format's. The
// limit an image must keep is lower: the module information block lists at
// most mbi::max_mods modules.
constexpr unsigned module_sorter_slots = 256;
constexpr char nodes_key[] = "nodes";
constexpr char reloc_key[] = "reloc";

// The "nodes" attribute value: items separated by ':', each a node "a" or a
// range "a-b" of decimal numbers (an empty number reads as 0). The value is
// length-counted; a NUL byte ends the scan of an item and makes it invalid.
// Shared by the loader's node filter and the image tool's input check, so
// both accept exactly the same values.
struct Nodes_item {
  const char *text;
  size_t length;
  const char *next;  // start of the following item, or null
};

inline Nodes_item nodes_item_at(const char *p, const char *end) {
  const char *q = p;
  while (q < end && *q != ':' && *q != '\0') ++q;
  Nodes_item item{p, size_t((q < end && *q == ':') ? q - p : end - p), nullptr};
  if (q < end && q + 1 < end && q[1] != '\0') item.next = q + 1;
  return item;
}

// Parses one item into [first, last]; false when the item is invalid.
inline bool parse_nodes_item(const Nodes_item &item, uint32_t &first, uint32_t &last) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t p = 0;
  uint32_t a = 0;
  for (; p < item.length && is_digit(item.text[p]); ++p) a = a * 10u + uint32_t(item.text[p] - '0');
  uint32_t b = a;
  if (p != item.length) {
    if (item.text[p] != '-') return false;
    b = 0;
    for (++p; p < item.length; ++p) {
      if (!is_digit(item.text[p])) return false;
      b = b * 10u + uint32_t(item.text[p] - '0');
    }
  }
  first = a;
  last = b;
  return true;
}

}  // namespace boot_image
