// The devicetree blob's header checks and its token reader.
// Layer: format readers [loader_formats].
#include "fdt_tokens.h"

#include <string.h>

#include "include/firmware_tables_layout.h"

namespace {

// One past the last NUL of the block, 0 when it has none: read from the end,
// so only the bytes behind the last name are looked at.
uint32_t after_last_nul(const unsigned char *block, uint32_t size) {
  while (size && block[size - 1] != 0) --size;
  return size;
}

const char *check_blocks(const unsigned char *p, size_t max_size, Fdt_blocks *out) {
  if (max_size < fdt::header_size_v16) return "devicetree header truncated";
  if (fdt_be32(p + fdt::off_magic) != fdt::magic) return "devicetree magic wrong";
  uint32_t version = fdt_be32(p + fdt::off_version);
  if (version < fdt::oldest_version || fdt_be32(p + fdt::off_last_comp_version) > fdt::reader_version)
    return "devicetree version not readable";
  uint64_t header = version >= 17 ? fdt::header_size : fdt::header_size_v16;
  uint64_t total = fdt_be32(p + fdt::off_totalsize);
  if (max_size < header || total < header) return "devicetree header truncated";
  if (total > max_size) return "devicetree larger than its buffer";
  uint64_t s = fdt_be32(p + fdt::off_struct), str = fdt_be32(p + fdt::off_strings);
  uint64_t rsv = fdt_be32(p + fdt::off_mem_rsvmap);
  // Version 16 has no structure size: the block runs to the end.
  uint64_t ss = version >= 17 ? fdt_be32(p + fdt::off_size_struct) : total - (s < total ? s : total);
  uint64_t strs = fdt_be32(p + fdt::off_size_strings);
  if (s < header || s > total || ss > total - s || str < header || str > total ||
      strs > total - str || rsv < header || rsv >= total)
    return "devicetree block outside the tree";
  if (s % fdt::token_align || (version >= 17 && ss % fdt::token_align) || rsv % fdt::rsvmap_align)
    return "devicetree block misaligned";
  out->structure = p + s;
  out->struct_size = uint32_t(ss);
  out->strings = p + str;
  out->strings_size = uint32_t(strs);
  out->names_end = after_last_nul(out->strings, out->strings_size);
  return nullptr;
}

}  // namespace

const char *fdt_check_header(const void *blob, size_t max_size, Fdt_blocks *out) {
  *out = {};
  auto p = static_cast<const unsigned char *>(blob);
  if (!p) return "no devicetree";
  Fdt_blocks b;
  if (const char *why = check_blocks(p, max_size, &b)) return why;
  Fdt_token t;
  if (const char *why = fdt_read_token(b, 0, &t)) return why;
  if (t.kind != fdt::begin_node) return "devicetree does not begin with its root node";
  *out = b;
  return nullptr;
}
