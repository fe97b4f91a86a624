// The devicetree blob's header checks and its token reader.
// Layer: format readers [loader_formats].
#include "fdt_tokens.h"

#include <string.h>

#include "include/firmware_tables_layout.h"

namespace {

uint64_t padded(uint64_t n) { return (n + fdt::token_align - 1) & ~uint64_t(fdt::token_align - 1); }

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

// Fields are set as the token's kind has them: the index pass calls this for
// every token, so nothing is cleared that is not read.
const char *fdt_read_token(const Fdt_blocks &b, uint32_t offset, Fdt_token *t) {
  const char *const ends = "devicetree structure block ends inside a token";
  uint32_t size = b.struct_size;
  if (offset % fdt::token_align || offset > size || size - offset < 4) return ends;
  uint32_t kind = fdt_be32(b.structure + offset);
  uint64_t next = uint64_t(offset) + 4;
  t->kind = kind;
  t->offset = offset;
  if (kind == fdt::prop) {
    if (size - next < 8) return ends;
    uint32_t len = fdt_be32(b.structure + next), name = fdt_be32(b.structure + next + 4);
    if (name >= b.names_end) return "devicetree property name outside the strings block";
    next += 8;
    if (len > size - next) return "devicetree property larger than its block";
    t->name = reinterpret_cast<const char *>(b.strings + name);
    t->value = b.structure + next;
    t->size = len;
    next += padded(len);
  } else if (kind == fdt::begin_node) {
    auto name = b.structure + next;
    auto nul = static_cast<const unsigned char *>(memchr(name, 0, size - next));
    if (!nul) return "devicetree node name not terminated";
    t->name = reinterpret_cast<const char *>(name);
    next += padded(uint64_t(nul - name) + 1);
  } else if (kind != fdt::end_node && kind != fdt::nop && kind != fdt::end) {
    return "devicetree token unknown";
  }
  if (next > size) return ends;
  t->next = uint32_t(next);
  return nullptr;
}
