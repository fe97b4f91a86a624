// The lowest level of the devicetree reader: the header and its blocks
// checked against the bytes given, and the tokens of the structure block
// read one at a time, each checked to lie inside its block. The strings
// block is checked once: a property's name offset is good when a NUL
// follows it inside the block, that is when it lies before the block's
// last NUL, so no name is scanned to learn that it ends.
// Layer: format readers [loader_formats].
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "include/firmware_tables_layout.h"

struct Fdt_blocks {
  const unsigned char *structure = nullptr;
  uint32_t struct_size = 0;
  const unsigned char *strings = nullptr;
  uint32_t strings_size = 0;
  uint32_t names_end = 0;  // one past the strings block's last NUL
};

// A token; name, value and size are set only where its kind has them.
struct Fdt_token {
  uint32_t kind;
  uint32_t offset;    // of the token
  uint32_t next;      // of the token after it
  const char *name;   // node or property name, NUL-terminated inside its block
  const unsigned char *value;  // a property's
  uint32_t size;
};

// Null when the header and its blocks are readable within max_size bytes at
// blob and the structure block begins with a node; else why not.
const char *fdt_check_header(const void *blob, size_t max_size, Fdt_blocks *out);

// One load and a byte swap: the reader runs with alignment checks off, as
// every UEFI application does, and the tree is RAM.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the loader and its hosts are little-endian");
inline uint32_t fdt_be32(const unsigned char *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

// Null when a whole token lies at offset; else why not. Inline: the index
// pass calls it for every token, so its fields stay in registers there.
__attribute__((always_inline)) inline const char *fdt_read_token(const Fdt_blocks &b, uint32_t offset,
                                                                 Fdt_token *t) {
  const char *const ends = "devicetree structure block ends inside a token";
  auto padded = [](uint64_t n) { return (n + fdt::token_align - 1) & ~uint64_t(fdt::token_align - 1); };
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
