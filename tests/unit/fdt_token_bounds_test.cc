// The devicetree token reader at the end of its block: each kind of token
// that just fits and the same one byte short, a property's value up to the
// block's end and one byte more, its padding, its name offset at the strings
// block's last NUL and behind it, a node name whose NUL is the block's last
// byte. The structure block is an allocation of its exact size, so that a
// read behind it is also a sanitizer report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt_tokens.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes cat(std::vector<Bytes> const &parts) {
  Bytes out;
  for (Bytes const &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Bytes a + b.
Bytes operator+(Bytes a, Bytes const &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes short_by(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}
Bytes prop(uint32_t len, uint32_t name, Bytes value = {}) {
  return cat({be32(fdt::prop), be32(len), be32(name), value});
}

// Strings "a", "bc": names at 0 and 2; the block's last NUL is its last byte
// unless more follows.
const Bytes strings = {'a', 0, 'b', 'c', 0, 'x'};
constexpr uint32_t names_end = 5;

struct Case {
  const char *what;
  Bytes block;
  const char *why;  // null: read
  uint32_t next;    // of the token after it, when read
};

std::string text(const char *why) { return why ? why : "(read)"; }

void check(Case const &c) {
  SCOPED_TRACE(c.what);
  std::unique_ptr<unsigned char[]> exact(new unsigned char[c.block.size() ? c.block.size() : 1]);
  std::copy(c.block.begin(), c.block.end(), exact.get());
  Fdt_blocks b;
  b.structure = exact.get();
  b.struct_size = uint32_t(c.block.size());
  b.strings = strings.data();
  b.strings_size = uint32_t(strings.size());
  b.names_end = names_end;
  Fdt_token t{};
  EXPECT_EQ(text(fdt_read_token(b, 0, &t)), text(c.why));
  if (!c.why) {
    EXPECT_EQ(t.next, c.next);
  }
}

const char ends[] = "devicetree structure block ends inside a token";

TEST(Fdt_token_bounds, TokensThatJustFitAndOneByteShort) {
  const Case cases[] = {
      {"an end token", be32(fdt::end), nullptr, 4},
      {"three bytes of one", Bytes{0, 0, 0}, ends, 0},
      {"a nop", be32(fdt::nop), nullptr, 4},
      {"a property header", prop(0, 0), nullptr, 12},
      {"a property header one byte short", short_by(prop(0, 0), 1), ends, 0},
      {"a property header four bytes short", be32(fdt::prop) + be32(0), ends, 0},
      {"a value up to the block's end", prop(4, 0, {1, 2, 3, 4}), nullptr, 16},
      {"a value one byte past it", prop(5, 0, {1, 2, 3, 4}), "devicetree property larger than its block", 0},
      {"a value without its padding", prop(1, 0, {7}), ends, 0},
      {"a value with its padding", prop(1, 0, {7, 0, 0, 0}), nullptr, 16},
      {"a name offset in the last name", prop(0, 4), nullptr, 12},
      {"a name offset at the last NUL's end", prop(0, names_end),
       "devicetree property name outside the strings block", 0},
      {"a node name whose NUL is the block's last byte", cat({be32(fdt::begin_node), {'a', 'b', 'c', 0}}),
       nullptr, 8},
      {"a node name without a NUL in the block", cat({be32(fdt::begin_node), {'a', 'b', 'c', 'd'}}),
       "devicetree node name not terminated", 0},
      {"a node name without padding behind its NUL", cat({be32(fdt::begin_node), {'a', 0}}), ends, 0},
      {"an empty block", Bytes{}, ends, 0},
  };
  for (Case const &c : cases) check(c);
}

}  // namespace
