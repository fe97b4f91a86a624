// The flattened devicetree reader: header checks, the token walk and the
// generic bindings (cells, reg, ranges, interrupts, clocks, aliases).
// Layer: format readers [loader_formats].
#include "fdt.h"

#include <string.h>

#include "include/firmware_tables_layout.h"

namespace {

// Built byte by byte, so neither the alignment of p nor the processor's byte order matters.
uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Rounds up to the token alignment: with 4-byte tokens, 5 becomes 8 and 8 stays 8. The 64-bit type
// keeps a length near 4 GiB from wrapping to a small one.
uint64_t padded(uint64_t n) { return (n + fdt::token_align - 1) & ~uint64_t(fdt::token_align - 1); }

// The string at off inside [base, base + size), or null when it does not
// end there.
const char *string_in(const unsigned char *base, uint32_t size, uint64_t off) {
  // Must precede the subtraction below, which would wrap for an offset past the end.
  if (off >= size) return nullptr;
  const void *nul = memchr(base + off, 0, size - off);
  return nul ? reinterpret_cast<const char *>(base + off) : nullptr;
}

// A number of cells (big-endian 32-bit words); false when it does not fit in
// 64 bits.
bool read_number(const unsigned char *p, unsigned cells, uint64_t *value) {
  // Zero cells read as 0 and succeed, which is how a bus with no size cells yields size 0.
  uint64_t v = 0;
  for (unsigned i = 0; i < cells; ++i) {
    // The next shift would push these upper bits out. Cells 0, 1, 2 give 0x100000002, while 1, 0,
    // 0 fail at the third cell.
    if (v >> 32) return false;
    v = v << 32 | be32(p + 4 * i);
  }
  *value = v;
  return true;
}

// A node name matches a path component of len bytes: equal, or equal up to
// the name's unit address when the component has none.
bool name_matches(const char *name, const char *component, size_t len) {
  // Once these tests pass, name has len characters before its NUL, so reading name[len] stays
  // inside the string. "serial" then matches "serial@1", but "serial@1" does not match
  // "serial@10".
  if (strncmp(name, component, len) != 0 || memchr(name, 0, len)) return false;
  return name[len] == 0 || (name[len] == '@' && !memchr(component, '@', len));
}

}  // namespace

// Keeps the first reason and drops later ones, which are often only consequences of it. It returns
// false so that callers can report and leave in one statement. The error stays set until the next
// open.
bool Fdt::fail(const char *why) const {
  if (!error_) error_ = why;
  return false;
}

// Clears the old tree and its error first, so one object can be opened again. The block pointers
// are set only after the header checks, and token_at refuses to read while structure_ is null.
bool Fdt::open(const void *blob, size_t max_size) {
  structure_ = strings_ = nullptr;
  struct_size_ = strings_size_ = 0;
  error_ = nullptr;
  auto p = static_cast<const unsigned char *>(blob);
  if (!p) return fail("no devicetree");
  // The shorter, version 16 header must be readable before the version is known; the test against
  // the version's own header size follows below.
  if (max_size < fdt::header_size_v16) return fail("devicetree header truncated");
  if (be32(p + fdt::off_magic) != fdt::magic) return fail("devicetree magic wrong");
  uint32_t version = be32(p + fdt::off_version);
  // A tree newer than this reader is accepted as long as it declares itself compatible with a
  // version the reader knows.
  if (version < fdt::oldest_version || be32(p + fdt::off_last_comp_version) > fdt::reader_version)
    return fail("devicetree version not readable");
  // Version 17 added the structure block's size as a last header field, so its header is longer.
  uint64_t header = version >= 17 ? fdt::header_size : fdt::header_size_v16;
  uint64_t total = be32(p + fdt::off_totalsize);
  if (max_size < header || total < header) return fail("devicetree header truncated");
  if (total > max_size) return fail("devicetree larger than its buffer");
  uint64_t s = be32(p + fdt::off_struct), str = be32(p + fdt::off_strings);
  uint64_t rsv = be32(p + fdt::off_mem_rsvmap);
  // Version 16 has no structure size: the block runs to the end.
  uint64_t ss = version >= 17 ? be32(p + fdt::off_size_struct) : total - (s < total ? s : total);
  uint64_t strs = be32(p + fdt::off_size_strings);
  // Each offset is compared with total before it is subtracted from it, and the || order keeps the
  // subtractions from wrapping. Of the reservation map only the start is checked, as its entries
  // are not read here.
  if (s < header || s > total || ss > total - s || str < header || str > total ||
      strs > total - str || rsv < header || rsv >= total)
    return fail("devicetree block outside the tree");
  // The size is tested only from version 17 on: for version 16 it is derived from the tree's total
  // size and need not be a multiple of the token alignment.
  if (s % fdt::token_align || (version >= 17 && ss % fdt::token_align) || rsv % fdt::rsvmap_align)
    return fail("devicetree block misaligned");
  structure_ = p + s;
  struct_size_ = uint32_t(ss);
  strings_ = p + str;
  strings_size_ = uint32_t(strs);
  Token t;
  // root() and Fdt_walk both take it for granted that a node begins at offset 0. This needs the
  // block pointers set above.
  if (!token_at(0, &t)) return false;
  if (t.kind != fdt::begin_node) return fail("devicetree does not begin with its root node");
  return true;
}

// Decodes one token and works out where the next begins. The tree walks take their tokens from
// here, so the bounds of the structure block are kept in this one place. As next lies beyond
// offset on success, a loop that follows it must end.
bool Fdt::token_at(uint32_t offset, Token *t) const {
  if (!structure_) return fail("no devicetree");
  if (offset % fdt::token_align || uint64_t(offset) + 4 > struct_size_)
    return fail("devicetree structure block ends inside a token");
  *t = {};
  t->kind = be32(structure_ + offset);
  t->offset = offset;
  uint64_t next = uint64_t(offset) + 4;
  if (t->kind == fdt::begin_node) {
    t->name = string_in(structure_, struct_size_, next);
    if (!t->name) return fail("devicetree node name not terminated");
    // The name is stored with its NUL and padded: "cpu@0" takes 6 bytes, padded to 8, so the next
    // token lies 12 bytes after this one.
    next += padded(strlen(t->name) + 1);
  } else if (t->kind == fdt::prop) {
    // A property has two more words after its token, the value's length and the name's offset in
    // the strings block.
    if (next + 8 > struct_size_) return fail("devicetree structure block ends inside a token");
    uint32_t len = be32(structure_ + next);
    t->name = string_in(strings_, strings_size_, be32(structure_ + next + 4));
    if (!t->name) return fail("devicetree property name outside the strings block");
    next += 8;
    // next is at most struct_size_ here, so the subtraction cannot wrap. The length is tested
    // without its padding, which the common check at the end covers.
    if (len > struct_size_ - next) return fail("devicetree property larger than its block");
    t->value = {structure_ + next, len};
    next += padded(len);
  } else if (t->kind != fdt::end_node && t->kind != fdt::nop && t->kind != fdt::end) {
    return fail("devicetree token unknown");
  }
  // The name or value may fit while its padding does not. next may equal the block's size; reading
  // a token there then fails.
  if (next > struct_size_) return fail("devicetree structure block ends inside a token");
  t->next = uint32_t(next);
  return true;
}

// Properties come first in a node; this is where they end.
bool Fdt::props_end(Fdt_node node, uint32_t *after) const {
  Token t;
  if (!token_at(node.offset, &t)) return false;
  if (t.kind != fdt::begin_node) return fail("devicetree node offset wrong");
  for (uint32_t at = t.next;; at = t.next) {
    if (!token_at(at, &t)) return false;
    // Stops at a child's begin, the node's own end or the end of the block; the caller has to tell
    // these apart.
    if (t.kind != fdt::prop && t.kind != fdt::nop) {
      *after = at;
      return true;
    }
  }
}

bool Fdt::node_end(Fdt_node node, uint32_t *after) const {
  // Counts the starting node as 1, so max_depth + 1 open nodes are allowed: the root and 32 levels
  // below it.
  unsigned depth = 0;
  Token t;
  for (uint32_t at = node.offset;; at = t.next) {
    if (!token_at(at, &t)) return false;
    if (t.kind == fdt::begin_node) {
      if (++depth > max_depth + 1) return fail("devicetree nested too deeply");
    } else if (t.kind == fdt::end_node) {
      // Reached only when node.offset did not point at the begin of a node.
      if (depth == 0) return fail("devicetree node offset wrong");
      if (--depth == 0) {
        *after = t.next;
        return true;
      }
    } else if (t.kind == fdt::end) {
      return fail("devicetree node not closed");
    }
  }
}

bool Fdt::first_child(Fdt_node parent, Fdt_node *child) const {
  uint32_t at;
  Token t;
  if (!props_end(parent, &at) || !token_at(at, &t)) return false;
  if (t.kind == fdt::begin_node) {
    *child = {at, parent.offset};
    return true;
  }
  // A node without children ends here and returns false with no error recorded; anything else is
  // damage, since props_end has already passed the NOPs.
  if (t.kind != fdt::end_node) return fail("devicetree node not closed");
  return false;
}

bool Fdt::next_sibling(Fdt_node node, Fdt_node *sibling) const {
  uint32_t at;
  // Skips the node's whole subtree, so the next begin token, if there is one, belongs to the same
  // parent.
  if (!node_end(node, &at)) return false;
  for (Token t;; at = t.next) {
    // A handle built without its parent, as reg() does for cell lookups, would be taken for the
    // root here; such handles do not serve for sibling walks.
    if (node.parent == Fdt_node::none) return false;  // the root has none
    if (!token_at(at, &t)) return false;
    if (t.kind == fdt::begin_node) {
      *sibling = {at, node.parent};
      return true;
    }
    // This closes the parent: the node was its last child.
    if (t.kind == fdt::end_node) return false;
    if (t.kind != fdt::nop) return fail("devicetree node not closed");
  }
}

// The text lies inside the blob and is valid only as long as the blob is.
const char *Fdt::name(Fdt_node node) const {
  Token t;
  if (!token_at(node.offset, &t) || t.kind != fdt::begin_node) return nullptr;
  return t.name;
}

bool Fdt::property(Fdt_node node, const char *name, Fdt_property *out) const {
  Token t;
  if (!token_at(node.offset, &t)) return false;
  if (t.kind != fdt::begin_node) return fail("devicetree node offset wrong");
  for (uint32_t at = t.next;; at = t.next) {
    if (!token_at(at, &t)) return false;
    if (t.kind == fdt::nop) continue;
    // The properties are over, so the name is absent; this is no damage and sets no error.
    // Children are not searched.
    if (t.kind != fdt::prop) return false;
    // The first property of that name wins if the tree holds duplicates.
    if (strcmp(t.name, name) == 0) {
      *out = t.value;
      return true;
    }
  }
}

bool Fdt::string_property(Fdt_node node, const char *name, const char **out) const {
  Fdt_property p;
  if (!property(node, name, &p) || p.size == 0) return false;
  // The first NUL must be the last byte: "okay" with its NUL passes, a list of two strings does
  // not. The size test above keeps size - 1 from wrapping.
  if (memchr(p.value, 0, p.size) != p.value + p.size - 1) return false;
  *out = reinterpret_cast<const char *>(p.value);
  return true;
}

bool Fdt::u32_property(Fdt_node node, const char *name, uint32_t *out) const {
  // On failure *out is left alone, which lets callers preset a default. Eight bytes 00000000
  // 016e3600 read as 24000000; a nonzero upper word fails.
  Fdt_property p;
  uint64_t v;
  // A 64-bit value ("clock-frequency" may be one) when it fits.
  if (!property(node, name, &p) || (p.size != 4 && p.size != 8) ||
      !read_number(p.value, p.size / 4, &v) || v >> 32)
    return false;
  *out = uint32_t(v);
  return true;
}

bool Fdt::is_compatible(Fdt_node node, const char *compatible) const {
  Fdt_property p;
  if (!property(node, fdt::compatible, &p)) return false;
  // Counts the NUL, so whole strings are compared and a mere prefix of a list entry does not
  // match.
  size_t want = strlen(compatible) + 1;
  for (uint32_t at = 0; at < p.size;) {
    auto s = reinterpret_cast<const char *>(p.value + at);
    const void *nul = memchr(s, 0, p.size - at);
    // A last entry without its NUL matches nothing; it is not recorded as damage.
    if (!nul) return false;
    size_t len = size_t(static_cast<const char *>(nul) - s) + 1;
    if (len == want && memcmp(s, compatible, len) == 0) return true;
    at += uint32_t(len);
  }
  return false;
}

bool Fdt::is_enabled(Fdt_node node) const {
  Fdt_property p;
  // property() returns false for an absent status and for damage alike. Only the first means
  // enabled, so the error decides.
  if (!property(node, fdt::status, &p)) return !error_;
  const char *s;
  return string_property(node, fdt::status, &s) &&
         (strcmp(s, fdt::status_okay) == 0 || strcmp(s, fdt::status_ok) == 0);
}

bool Fdt::find_phandle(uint32_t phandle, Fdt_node *out) const {
  // These two values are not valid phandles. gic_interrupt relies on this when it found no
  // interrupt parent and passes 0.
  if (phandle == 0 || phandle == 0xffffffff) return false;
  Fdt_walk walk(*this);
  for (Fdt_node n; walk.next(&n);) {
    uint32_t v;
    // The legacy name is tried only where "phandle" itself gives no value; a "phandle" with
    // another value settles it for this node.
    if ((u32_property(n, fdt::phandle, &v) || u32_property(n, fdt::legacy_phandle, &v)) &&
        v == phandle) {
      *out = n;
      return true;
    }
  }
  return false;
}

bool Fdt::find_path(const char *path, Fdt_node *out) const {
  return find_path(path, strlen(path), out);
}

bool Fdt::find_path(const char *path, size_t len, Fdt_node *out) const {
  if (!structure_ || len == 0) return false;
  if (path[0] != '/') {
    // An alias: a property of /aliases whose value is an absolute path.
    Fdt_node aliases;
    Fdt_property p;
    // Goes one level deep: the path of /aliases is absolute, so the nested call does not enter
    // this branch.
    if (!find_path(fdt::aliases_path, &aliases)) return false;
    Token t;
    if (!token_at(aliases.offset, &t)) return false;
    for (uint32_t at = t.next;; at = t.next) {
      if (!token_at(at, &t) || (t.kind != fdt::prop && t.kind != fdt::nop)) return false;
      // Compares by length because path may run on past len, as in "serial0:115200n8", and so
      // cannot be passed to property().
      if (t.kind == fdt::prop && strlen(t.name) == len && memcmp(t.name, path, len) == 0) {
        p = t.value;
        break;
      }
    }
    // Demands an absolute path, so an alias that names another alias is not followed. The single
    // NUL at the end makes size - 1 the path's length.
    if (p.size < 2 || p.value[0] != '/' || memchr(p.value, 0, p.size) != p.value + p.size - 1)
      return false;
    path = reinterpret_cast<const char *>(p.value);
    len = p.size - 1;
  }
  Fdt_node node = root();
  const char *end = path + len;
  for (const char *c = path + 1; c < end;) {
    const char *slash = static_cast<const char *>(memchr(c, '/', size_t(end - c)));
    size_t clen = size_t((slash ? slash : end) - c);
    // Empty components are skipped: "/" gives the root, and "//soc/" the same node as "/soc".
    if (clen) {
      Fdt_node child;
      bool found = first_child(node, &child);
      while (found) {
        const char *n = name(child);
        if (!n) return false;
        if (name_matches(n, c, clen)) break;
        // The node is passed by value, so the result may overwrite the same variable.
        found = next_sibling(child, &child);
      }
      if (!found) return false;
      node = child;
    }
    if (!slash) break;
    c = slash + 1;
  }
  *out = node;
  return true;
}

bool Fdt::read_cells(Fdt_node node, const char *name, unsigned dflt, unsigned *cells) const {
  Fdt_property p;
  if (!property(node, name, &p)) {
    // The default stands only for an absent property; after damage it would give a wrong layout
    // for "reg" or "ranges".
    if (error_) return false;
    *cells = dflt;
    return true;
  }
  if (p.size != 4) return fail("devicetree cell count malformed");
  uint32_t v = be32(p.value);
  // The cap also keeps the entry sizes computed from cell counts small: at most 4 * (4 + 4 + 4) =
  // 48 bytes in "ranges".
  if (v > fdt::max_cells) return fail("devicetree cell count above 4");
  *cells = v;
  return true;
}

bool Fdt::address_cells(Fdt_node node, unsigned *cells) const {
  return read_cells(node, fdt::address_cells, fdt::default_address_cells, cells);
}

bool Fdt::size_cells(Fdt_node node, unsigned *cells) const {
  return read_cells(node, fdt::size_cells, fdt::default_size_cells, cells);
}

bool Fdt::reg(Fdt_node node, unsigned index, uint64_t *address, uint64_t *size) const {
  unsigned ac, sc;
  Fdt_property p;
  // The layout of "reg" comes from the parent's cell counts, so the root has none to go by.
  if (node.parent == Fdt_node::none) return false;
  Fdt_node parent = {node.parent, Fdt_node::none};
  if (!address_cells(parent, &ac) || !size_cells(parent, &sc) || ac == 0) return false;
  if (!property(node, fdt::reg, &p)) return false;
  // With 2 address and 2 size cells an entry takes 16 bytes; index 1 starts at byte 16 and needs a
  // value of at least 32. The 64-bit sum keeps a large index from wrapping.
  uint64_t entry = 4ull * (ac + sc);
  if ((uint64_t(index) + 1) * entry > p.size) return false;
  const unsigned char *e = p.value + index * entry;
  return read_number(e, ac, address) && read_number(e + 4 * ac, sc, size);
}

bool Fdt::ancestors(Fdt_node node, uint32_t *chain, unsigned *count) const {
  // An Fdt_node knows only its direct parent, so the full chain is found by walking from the root
  // again. chain must have room for max_depth entries; for the root the count is 0.
  Fdt_walk walk(*this);
  for (Fdt_node n; walk.next(&n);) {
    if (n.offset != node.offset) continue;
    *count = walk.depth();
    memcpy(chain, walk.ancestors(), *count * sizeof *chain);
    return true;
  }
  return false;
}

bool Fdt::cpu_address(Fdt_node node, unsigned index, uint64_t *address) const {
  uint64_t a, size;
  uint32_t chain[max_depth + 1];
  unsigned count;
  if (!reg(node, index, &a, &size) || !ancestors(node, chain, &count)) return false;
  // Up from the node's bus to the root: each bus maps its children's
  // addresses into its parent's through "ranges".
  for (unsigned k = count; k-- > 1;) {
    Fdt_node bus = {chain[k], chain[k - 1]}, above = {chain[k - 1], Fdt_node::none};
    unsigned child_ac, child_sc, parent_ac;
    Fdt_property r;
    if (!address_cells(bus, &child_ac) || !size_cells(bus, &child_sc) ||
        !address_cells(above, &parent_ac) || !property(bus, fdt::ranges, &r))
      return false;
    if (r.size == 0) continue;  // one to one
    uint64_t entry = 4ull * (child_ac + parent_ac + child_sc);
    bool mapped = false;
    // The entry test prevents an endless loop when all cell counts are 0. A remainder shorter than
    // one entry is ignored.
    for (uint64_t at = 0; entry && at + entry <= r.size && !mapped; at += entry) {
      uint64_t child, parent, len;
      const unsigned char *e = r.value + at;
      // A window whose numbers do not fit in 64 bits is skipped, not treated as damage; PCI buses,
      // for one, keep flag bits in the first of three address cells.
      if (!read_number(e, child_ac, &child) || !read_number(e + 4 * child_ac, parent_ac, &parent) ||
          !read_number(e + 4 * (child_ac + parent_ac), child_sc, &len))
        continue;
      // Compares the distance, not child + len, which could overflow. With child 0x7e000000,
      // parent 0xfe000000 and length 0x1800000, address 0x7e201000 becomes 0xfe201000.
      if (a >= child && a - child < len) {
        a = a - child + parent;
        mapped = true;
      }
    }
    if (!mapped) return false;
  }
  *address = a;
  return true;
}

bool Fdt::gic_interrupt(Fdt_node node, uint32_t *id) const {
  Fdt_property irqs;
  uint32_t chain[max_depth + 1];
  unsigned count;
  if (!property(node, fdt::interrupts, &irqs) || !ancestors(node, chain, &count)) return false;
  // The interrupt parent: the nearest "interrupt-parent" from the node up.
  uint32_t phandle = 0;
  // k == count stands for the node itself, then chain[count - 1] up to the root at chain[0]. The
  // first nonzero phandle ends the search.
  for (unsigned k = count + 1; k-- > 0 && !phandle;) {
    Fdt_node n = {k == count ? node.offset : chain[k], Fdt_node::none};
    if (!u32_property(n, fdt::interrupt_parent, &phandle) && error_) return false;
  }
  Fdt_node controller;
  Fdt_property marker;
  uint32_t cells;
  if (!find_phandle(phandle, &controller) || !property(controller, fdt::interrupt_controller, &marker) ||
      !u32_property(controller, fdt::interrupt_cells, &cells) || cells < fdt::gic_interrupt_cells ||
      irqs.size < 4 * cells)
    return false;
  // The tree numbers each interrupt type from 0, and the GIC base is added below: SPI 33 becomes
  // ID 65, PPI 14 becomes ID 30. The third cell, the trigger flags, is not used.
  uint32_t type = be32(irqs.value), number = be32(irqs.value + 4);
  if (type == fdt::gic_spi && number < gic::spi_count) *id = number + gic::spi_base;
  else if (type == fdt::gic_ppi && number < gic::ppi_count) *id = number + gic::ppi_base;
  else return false;
  return true;
}

bool Fdt::clock_frequency(Fdt_node node, uint32_t *hz) const {
  if (u32_property(node, fdt::clock_frequency, hz)) return true;
  // Only a fixed clock can be followed, as its rate stands in the tree; for other clocks the
  // result is false and *hz keeps its value.
  Fdt_property clocks;
  Fdt_node clock;
  return property(node, fdt::clocks, &clocks) && clocks.size >= 4 &&
         find_phandle(be32(clocks.value), &clock) && is_compatible(clock, fdt::fixed_clock) &&
         u32_property(clock, fdt::clock_frequency, hz);
}

bool Fdt_walk::next(Fdt_node *node) {
  Fdt::Token t;
  while (!done_) {
    if (!tree_.token_at(at_, &t)) break;
    // Advanced before returning, so the next call goes on with the node's contents and reaches its
    // children first.
    at_ = t.next;
    if (t.kind == fdt::begin_node) {
      // stack_ has max_depth + 1 entries; this test before the push keeps the write below in
      // bounds.
      if (depth_ > Fdt::max_depth) {
        tree_.fail("devicetree nested too deeply");
        break;
      }
      *node = {t.offset, depth_ ? stack_[depth_ - 1] : Fdt_node::none};
      // The node itself lies on top, above the entries that ancestors() hands out. They hold only
      // until the next call of next().
      stack_[depth_++] = t.offset;
      return true;
    }
    // The root opens the block (open checks it), so depth_ is 1 or more
    // here; what follows the root's end is not read.
    if (t.kind == fdt::end_node && --depth_ == 0) return done_ = true, false;
    if (t.kind == fdt::end) {
      tree_.fail("devicetree node not closed");
      break;
    }
  }
  // Damage ends the walk for good: later calls return false without reading again.
  done_ = true;
  return false;
}

namespace {

bool any_compatible(const Fdt &t, Fdt_node n, const char *const *list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (t.is_compatible(n, list[i])) return true;
  return false;
}

template <size_t N>
bool any_compatible(const Fdt &t, Fdt_node n, const char *const (&list)[N]) {
  return any_compatible(t, n, list, N);
}

// The order decides for a node that lists compatibles of several kinds: PL011 is taken before
// NS16550, and that before Cadence.
Uart_desc::Kind uart_kind(const Fdt &t, Fdt_node n) {
  if (any_compatible(t, n, fdt::pl011_compatibles)) return Uart_desc::Kind::Pl011;
  if (any_compatible(t, n, fdt::ns16550_compatibles)) return Uart_desc::Kind::Ns16550;
  if (any_compatible(t, n, fdt::cadence_compatibles)) return Uart_desc::Kind::Cadence;
  return Uart_desc::Kind::None;
}

// The rate at the start of the stdout-path options ("115200n8"); 0 when
// there is none.
uint32_t options_baud(const char *options, size_t len) {
  uint64_t v = 0;
  // The limit is tested after each digit, so the 64-bit value cannot overflow however long the
  // digits run. "115200n8" stops at the n with 115200.
  for (size_t i = 0; i < len && options[i] >= '0' && options[i] <= '9'; ++i)
    if ((v = v * 10 + unsigned(options[i] - '0')) > 0xffffffff) return 0;
  return uint32_t(v);
}

// False with the reason: the tree's damage where there is one, else why.
bool give_up(const Fdt &t, const char *why, const char **ignored) {
  *ignored = t.error() ? t.error() : why;
  return false;
}

bool damaged(const Fdt &t, const char **ignored) { return give_up(t, "devicetree damaged", ignored); }

// A property that may be absent (*value stays) but not malformed.
bool optional_u32(const Fdt &t, Fdt_node n, const char *name, uint32_t *value) {
  // u32_property alone returns false for both cases, so presence is looked up first.
  Fdt_property p;
  if (!t.property(n, name, &p)) return !t.error();
  return t.u32_property(n, name, value);
}

// The register layout, rate, clock and interrupt of a UART node.
bool describe_uart(const Fdt &t, Fdt_node n, Uart_desc::Kind kind, const char *options,
                   size_t options_len, Uart_desc *out, const char **ignored) {
  // Filled in locally and copied only at the end, so *out is unchanged on failure.
  Uart_desc d;
  d.kind = kind;
  if (!t.cpu_address(n, 0, &d.base) || d.base == 0)
    return give_up(t, "devicetree UART has no address the processor can reach", ignored);
  d.io_width = 4;
  if (kind == Uart_desc::Kind::Ns16550) {
    // The values for absent properties: registers one byte apart, accessed as bytes. This replaces
    // the width of 4 set above for the other kinds.
    uint32_t shift = 0, width = 1;
    if (!optional_u32(t, n, fdt::reg_shift, &shift) || shift > 3)
      return give_up(t, "devicetree UART reg-shift not supported", ignored);
    if (!optional_u32(t, n, fdt::reg_io_width, &width) || (width != 1 && width != 2 && width != 4))
      return give_up(t, "devicetree UART reg-io-width not supported", ignored);
    d.reg_shift = uint8_t(shift);
    d.io_width = uint8_t(width);
  }
  d.baud = options_baud(options, options_len);
  // A rate given in the stdout-path options takes precedence over the node's own.
  if (!d.baud) t.u32_property(n, fdt::current_speed, &d.baud);
  // Rate, clock and interrupt are optional: where the tree gives none, the field keeps its preset
  // value and the result is ignored. Only damage met on the way counts, hence the error test after
  // them.
  t.clock_frequency(n, &d.clock);
  t.gic_interrupt(n, &d.irq);
  if (t.error()) return damaged(t, ignored);
  *out = d;
  return true;
}

bool stdout_path(const Fdt &t, const char **path) {
  Fdt_node chosen;
  return t.find_path(fdt::chosen_path, &chosen) &&
         (t.string_property(chosen, fdt::stdout_path, path) ||
          t.string_property(chosen, fdt::legacy_stdout_path, path));
}

}  // namespace

bool fdt_find_console(const void *blob, size_t max_size, Uart_desc *out, const char **ignored) {
  Fdt t;
  if (!t.open(blob, max_size)) return damaged(t, ignored);
  const char *path;
  // A stdout-path that is present is binding: if its node is missing, disabled or has no driver,
  // the search gives up instead of choosing another UART.
  if (stdout_path(t, &path)) {
    // "serial0:115200n8" splits into a path of length 7 and the options "115200n8".
    const char *colon = strchr(path, fdt::stdout_options_separator);
    size_t len = colon ? size_t(colon - path) : strlen(path);
    Fdt_node n;
    if (!t.find_path(path, len, &n)) return give_up(t, "devicetree stdout-path names no node", ignored);
    if (!t.is_enabled(n)) return give_up(t, "devicetree stdout-path names a disabled node", ignored);
    Uart_desc::Kind kind = uart_kind(t, n);
    if (kind == Uart_desc::Kind::None)
      return give_up(t, "devicetree stdout-path names a UART without a driver", ignored);
    const char *options = colon ? colon + 1 : "";
    return describe_uart(t, n, kind, options, strlen(options), out, ignored);
  }
  // stdout_path also returns false on damage, and the fallback search must not run on a damaged
  // tree.
  if (t.error()) return damaged(t, ignored);
  Fdt_walk walk(t);
  for (Fdt_node n; walk.next(&n);) {
    Uart_desc::Kind kind = uart_kind(t, n);
    // The first match is final, even if describe_uart then fails on it.
    if (kind != Uart_desc::Kind::None && t.is_enabled(n))
      return describe_uart(t, n, kind, "", 0, out, ignored);
  }
  return give_up(t, "devicetree describes no supported UART", ignored);
}

// The result points into the blob, not into the local reader, so it outlives this call but not the
// blob.
const char *fdt_psci_method(const void *blob, size_t max_size) {
  Fdt t;
  if (!t.open(blob, max_size)) return nullptr;
  const char *method;
  Fdt_node n;
  // The node at /psci is taken without looking at its compatible; if it has no usable method, the
  // walk below still runs.
  if (t.find_path(fdt::psci_path, &n) && t.string_property(n, fdt::method_property, &method))
    return method;
  Fdt_walk walk(t);
  // Stops also on damage found by the lookups inside the loop or by the path search above, since
  // the walk does not look at the tree's error itself.
  while (!t.error() && walk.next(&n))
    if (any_compatible(t, n, fdt::psci_compatibles) &&
        t.string_property(n, fdt::method_property, &method))
      return method;
  return nullptr;
}
