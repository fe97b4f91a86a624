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

// Null when a whole token lies at offset; else why not.
const char *fdt_read_token(const Fdt_blocks &blocks, uint32_t offset, Fdt_token *t);

// One load and a byte swap: the reader runs with alignment checks off, as
// every UEFI application does, and the tree is RAM.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the loader and its hosts are little-endian");
inline uint32_t fdt_be32(const unsigned char *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
