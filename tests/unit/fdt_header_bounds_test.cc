// The devicetree header's checks, each on both sides of its bound: the
// buffer against the header and the total size, the versions, every block's
// offset and size against the header's end and the tree's end, and the
// blocks' alignment. The tree is laid out by hand so that each block can sit
// exactly at a bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt_tokens.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Header (40 bytes), the structure block right behind it (the root node,
// empty), the reservation map (its end entry) and an empty strings block at
// the tree's end.
constexpr uint32_t Struct_at = fdt::header_size, Struct_size = 16;
constexpr uint32_t Rsv_at = Struct_at + Struct_size;  // 56, aligned to 8
// The strings block is empty, so it starts where the tree ends: 56 + 16 = 72 is both its offset
// and the total size.
constexpr uint32_t Strings_at = Rsv_at + 16, Total = Strings_at;

// Devicetree values are big-endian: the shifts run 24, 16, 8, 0, so 17 is stored as 0, 0, 0, 17.
// The caller must leave four bytes from at within b.
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Builds the accepted tree that the cases then alter field by field. The zero fill already
// supplies the root's empty name at offset 44 and the 16-byte end entry of the reservation map, so
// neither is written. The tokens at 40, 48 and 52 complete the 16-byte structure block.
Bytes tree() {
  Bytes b(Total, 0);
  put32(b, fdt::off_magic, fdt::magic);
  put32(b, fdt::off_totalsize, Total);
  put32(b, fdt::off_struct, Struct_at);
  put32(b, fdt::off_strings, Strings_at);
  put32(b, fdt::off_mem_rsvmap, Rsv_at);
  put32(b, fdt::off_version, 17);
  put32(b, fdt::off_last_comp_version, 16);
  put32(b, fdt::off_size_strings, 0);
  put32(b, fdt::off_size_struct, Struct_size);
  put32(b, Struct_at, fdt::begin_node);  // the root: its empty name padded to four bytes
  put32(b, Struct_at + 8, fdt::end_node);
  put32(b, Struct_at + 12, fdt::end);
  return b;
}

// fdt_check_header returns null for an accepted tree and otherwise the reason as text, which the
// cases compare word for word.
const char *const ok = nullptr;
const char truncated[] = "devicetree header truncated";
const char too_large[] = "devicetree larger than its buffer";
const char unreadable[] = "devicetree version not readable";
const char outside[] = "devicetree block outside the tree";
const char misaligned[] = "devicetree block misaligned";

// One header field to overwrite in the tree, by its byte offset.
struct Field {
  unsigned offset;
  uint32_t value;
};

struct Case {
  const char *what;
  std::vector<Field> fields;
  size_t buffer;  // 0: the tree's size
  const char *result;
};

// Turns the null of an accepted tree into words: a std::string must not be built from null, and
// comparing strings checks the text rather than the pointers.
std::string text(const char *why) { return why ? why : "(accepted)"; }

// Applies the case's fields to a fresh tree, so no case sees another's changes, and compares the
// verdict.
void check(Case const &c) {
  SCOPED_TRACE(c.what);
  Bytes b = tree();
  for (Field const &f : c.fields) put32(b, f.offset, f.value);
  // The buffer may be given as larger than the bytes: they are there.
  b.resize(std::max<size_t>(b.size(), 64 + Total), 0);
  Fdt_blocks blocks;
  EXPECT_EQ(text(fdt_check_header(b.data(), c.buffer ? c.buffer : Total, &blocks)), text(c.result));
}

// The header must fit before its total size counts: 39 bytes are truncated, while 40 hold the
// header but not the 72 bytes it announces. A version 16 header has no structure size field and is
// shorter, so the version decides how many bytes are needed. With a total size of 40 the header
// fits, but the blocks behind it then lie outside.
TEST(Fdt_header_bounds, TheBufferHoldsTheHeaderAndTheWholeTree) {
  const Case cases[] = {
      {"as laid out", {}, 0, ok},
      {"a buffer one byte short of the tree", {}, Total - 1, too_large},
      {"a buffer larger than the tree", {}, Total + 1, ok},
      {"a buffer of the version 17 header only", {}, fdt::header_size, too_large},
      {"one byte short of it", {}, fdt::header_size - 1, truncated},
      {"version 16: a buffer of its header", {{fdt::off_version, 16}}, fdt::header_size_v16, too_large},
      {"version 16: one byte short of it", {{fdt::off_version, 16}}, fdt::header_size_v16 - 1, truncated},
      {"a total size of the header", {{fdt::off_totalsize, fdt::header_size}}, 0, outside},
      {"a total size one byte short of it", {{fdt::off_totalsize, fdt::header_size - 1}}, 0, truncated},
  };
  for (Case const &c : cases) check(c);
}

// Two fields decide: the version may not be below the oldest known, and the last compatible
// version may not be above the reader's. Version 18 passes because the tree still declares itself
// compatible back to 16.
TEST(Fdt_header_bounds, VersionsFromTheOldestTheReaderKnows) {
  const Case cases[] = {
      {"version 16", {{fdt::off_version, fdt::oldest_version}}, 0, ok},
      {"version 15", {{fdt::off_version, fdt::oldest_version - 1}}, 0, unreadable},
      {"compatible with the reader's version", {{fdt::off_last_comp_version, fdt::reader_version}}, 0, ok},
      {"compatible only with a later one", {{fdt::off_last_comp_version, fdt::reader_version + 1}}, 0,
       unreadable},
      {"a later version compatible with this one", {{fdt::off_version, 18}}, 0, ok},
  };
  for (Case const &c : cases) check(c);
}

// From offset 40 the structure block may take 72 - 40 = 32 bytes; 33 is also no whole number of
// tokens, yet the answer is the bound, not the alignment. Blocks are held to the header and the
// tree's end, not to each other: the 32-byte structure block covers the reservation map and is
// accepted. The map needs room for at least eight bytes, so offset 64 passes and 72 does not.
TEST(Fdt_header_bounds, EveryBlockLiesBetweenTheHeaderAndTheTreesEnd) {
  const Case cases[] = {
      {"structure block at the header's end", {}, 0, ok},
      {"structure block in the header", {{fdt::off_struct, Struct_at - 4}}, 0, outside},
      {"structure block one byte too long", {{fdt::off_size_struct, Total - Struct_at + 1}}, 0, outside},
      {"structure block up to the tree's end", {{fdt::off_size_struct, Total - Struct_at}}, 0, ok},
      // Inside, but without a token: the first read finds none.
      {"structure block of no bytes at the tree's end", {{fdt::off_struct, Total}, {fdt::off_size_struct, 0}},
       0, "devicetree structure block ends inside a token"},
      {"structure block behind the tree", {{fdt::off_struct, Total + 4}, {fdt::off_size_struct, 0}}, 0,
       outside},
      {"strings block at the header's end", {{fdt::off_strings, fdt::header_size}}, 0, ok},
      {"strings block one byte into the header", {{fdt::off_strings, fdt::header_size - 1}}, 0, outside},
      {"strings block of no bytes at the tree's end", {}, 0, ok},
      {"strings block one byte past the tree's end", {{fdt::off_strings, Total + 1}}, 0, outside},
      {"strings block one byte too long", {{fdt::off_size_strings, 1}}, 0, outside},
      {"strings block of the tree's last byte", {{fdt::off_strings, Total - 1}, {fdt::off_size_strings, 1}},
       0, ok},
      {"reservation map at the header's end", {{fdt::off_mem_rsvmap, fdt::header_size}}, 0, ok},
      {"reservation map in the header", {{fdt::off_mem_rsvmap, fdt::header_size - 8}}, 0, outside},
      {"reservation map at the tree's last eight bytes", {{fdt::off_mem_rsvmap, Total - 8}}, 0, ok},
      {"reservation map at the tree's end", {{fdt::off_mem_rsvmap, Total}}, 0, outside},
      {"version 16: the structure block runs to the tree's end", {{fdt::off_version, 16}}, 0, ok},
  };
  for (Case const &c : cases) check(c);
}

// Each refused case stays inside the tree, so only alignment can be the reason: 42 + 12 = 54 is
// below 72, and a map at 60 is a multiple of four but not of eight. In version 16 the structure
// size is not a header field, so a 3 there is ignored.
TEST(Fdt_header_bounds, BlocksAreAlignedAsTheFormatSays) {
  const Case cases[] = {
      {"structure block two bytes off", {{fdt::off_struct, Struct_at + 2}, {fdt::off_size_struct, 12}}, 0,
       misaligned},
      {"structure size not whole tokens", {{fdt::off_size_struct, Struct_size - 1}}, 0, misaligned},
      {"version 16: any structure size", {{fdt::off_version, 16}, {fdt::off_size_struct, 3}}, 0, ok},
      {"reservation map four bytes off", {{fdt::off_mem_rsvmap, Rsv_at + 4}}, 0, misaligned},
  };
  for (Case const &c : cases) check(c);
}

// A no-op token is refused in first place, where the root node has to begin.
TEST(Fdt_header_bounds, TheStructureBeginsWithTheRootNode) {
  Bytes b = tree();
  put32(b, Struct_at, fdt::nop);
  Fdt_blocks blocks;
  EXPECT_EQ(text(fdt_check_header(b.data(), Total, &blocks)),
            "devicetree does not begin with its root node");
  EXPECT_EQ(blocks.structure, nullptr) << "nothing is handed out for a refused tree";
  // The same blocks object serves a good tree after a refused one. The temporary tree is gone
  // after this statement, so blocks must not be read below it.
  EXPECT_EQ(text(fdt_check_header(tree().data(), Total, &blocks)), text(ok));
}

}  // namespace
