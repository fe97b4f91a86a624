// The flattened devicetree reader: the node index built by open, and the
// lookups and generic bindings (cells, reg, ranges, interrupts, clocks,
// aliases) answered from it.
// Layer: format readers [loader_formats].
#include "fdt.h"

#include <string.h>

#include "include/firmware_tables_layout.h"

namespace {

constexpr uint16_t no_node = 0xffff;
static_assert(Fdt::max_nodes < no_node, "node numbers fit the index's 16-bit links");

uint32_t padded(uint32_t n) { return (n + fdt::token_align - 1) & ~uint32_t(fdt::token_align - 1); }

// A number of cells (big-endian 32-bit words); false when it does not fit in
// 64 bits.
bool read_number(const unsigned char *p, unsigned cells, uint64_t *value) {
  uint64_t v = 0;
  for (unsigned i = 0; i < cells; ++i) {
    if (v >> 32) return false;
    v = v << 32 | fdt_be32(p + 4 * i);
  }
  *value = v;
  return true;
}

bool u32_value(const Fdt_property &p, uint32_t *out) {
  uint64_t v;
  // A 64-bit value ("clock-frequency" may be one) when it fits.
  if ((p.size != 4 && p.size != 8) || !read_number(p.value, p.size / 4, &v) || v >> 32) return false;
  *out = uint32_t(v);
  return true;
}

// The last byte of a window of size bytes at base (size 0: the address
// alone); false when it lies past 2^64.
bool window_end(uint64_t base, uint64_t size, uint64_t *last) {
  *last = base + (size ? size - 1 : 0);
  return *last >= base;
}

// A name equals the first len bytes of a text that holds no NUL there.
bool name_is(const char *name, const char *text, size_t len) {
  return strncmp(name, text, len) == 0 && name[len] == 0;
}

// A node name matches a path component of len bytes (no NUL among them):
// equal, or equal up to the name's unit address when the component has none.
bool name_matches(const char *name, const char *component, size_t len) {
  if (strncmp(name, component, len) != 0) return false;
  return name[len] == 0 || (name[len] == '@' && !memchr(component, '@', len));
}

}  // namespace

// One node: its FDT_BEGIN_NODE token, the token after its name (where its
// properties begin), its phandle (0: none) and its links.
struct Fdt::Entry {
  uint32_t offset;
  uint32_t props;
  uint32_t phandle;
  uint16_t parent;
  uint16_t next_sibling;
};

struct Fdt::Index {
  Entry nodes[max_nodes];
  uint32_t count;
  uint32_t generation;  // of the tree that holds it
};

Fdt::Index Fdt::index_;

// Keeps the first reason and drops later ones, which are often only consequences of it. It returns
// false so that callers can report and leave in one statement. The error stays set until the next
// open.
bool Fdt::fail(const char *why) const {
  if (!error_) error_ = why;
  return false;
}

bool Fdt::open(const void *blob, size_t max_size) {
  error_ = nullptr;
  generation_ = ++index_.generation;
  index_.count = 0;
  if (const char *why = fdt_check_header(blob, max_size, &blocks_)) return fail(why);
  if (index_tree()) return true;
  index_.count = 0;
  return false;
}

unsigned Fdt::node_count() const { return generation_ == index_.generation ? index_.count : 0; }

namespace {

// The phandle of the node whose properties are being read: its "phandle",
// or its "linux,phandle" where that is absent or malformed; each the first
// of its name, as a lookup would find it.
struct Phandle_props {
  bool seen = false, seen_legacy = false, from_phandle = false;

  void note(const Fdt_token &t, uint32_t *phandle) {
    // Most names start with neither letter: no call for them.
    if (t.name[0] != fdt::phandle[0] && t.name[0] != fdt::legacy_phandle[0]) return;
    Fdt_property p{t.value, t.size};
    uint32_t v;
    if (strcmp(t.name, fdt::phandle) == 0) {
      if (!seen && u32_value(p, &v)) *phandle = v, from_phandle = true;
      seen = true;
    } else if (strcmp(t.name, fdt::legacy_phandle) == 0) {
      if (!seen_legacy && !from_phandle && u32_value(p, &v)) *phandle = v;
      seen_legacy = true;
    }
  }
};

}  // namespace

// The one pass over the structure block: every token checked, every node
// recorded. What follows the root's end is not read.
bool Fdt::index_tree() {
  uint16_t open_nodes[max_depth + 1];  // root first
  uint16_t last_child[max_depth + 1];
  unsigned depth = 0;
  Entry *current = nullptr;  // whose properties are being read
  Phandle_props phandles;
  Fdt_token t;
  for (uint32_t at = 0;; at = t.next) {
    if (const char *why = fdt_read_token(blocks_, at, &t)) return fail(why);
    if (t.kind == fdt::begin_node) {
      if (depth > max_depth) return fail("devicetree nested too deeply");
      if (index_.count == max_nodes) return fail("devicetree has more nodes than the reader holds");
      uint16_t n = uint16_t(index_.count++);
      uint16_t parent = depth ? open_nodes[depth - 1] : no_node;
      index_.nodes[n] = {t.offset, t.next, 0, parent, no_node};
      if (depth) {
        if (last_child[depth - 1] != no_node) index_.nodes[last_child[depth - 1]].next_sibling = n;
        last_child[depth - 1] = n;
      }
      open_nodes[depth] = n;
      last_child[depth++] = no_node;
      current = &index_.nodes[n];
      phandles = {};
    } else if (t.kind == fdt::prop) {
      // Properties after a child node are not the node's: lookups stop
      // at its first child.
      if (current) phandles.note(t, &current->phandle);
    } else if (t.kind == fdt::end_node) {
      current = nullptr;
      if (--depth == 0) return true;
    } else if (t.kind == fdt::end) {
      return fail("devicetree node not closed");
    }
  }
}

const Fdt::Entry *Fdt::entry(Fdt_node node) const {
  if (generation_ != index_.generation) {
    fail("devicetree index taken by another tree");
    return nullptr;
  }
  return node.index < index_.count ? &index_.nodes[node.index] : nullptr;
}

bool Fdt::first_child(Fdt_node parent, Fdt_node *child) const {
  // Nodes are in document order: a first child follows its parent.
  if (!entry(parent) || parent.index + 1 >= index_.count ||
      index_.nodes[parent.index + 1].parent != parent.index)
    return false;
  *child = {parent.index + 1};
  return true;
}

bool Fdt::next_sibling(Fdt_node node, Fdt_node *sibling) const {
  const Entry *e = entry(node);
  if (!e || e->next_sibling == no_node) return false;
  *sibling = {e->next_sibling};
  return true;
}

bool Fdt::parent(Fdt_node node, Fdt_node *parent) const {
  const Entry *e = entry(node);
  if (!e || e->parent == no_node) return false;
  *parent = {e->parent};
  return true;
}

const char *Fdt::name(Fdt_node node) const {
  const Entry *e = entry(node);
  return e ? reinterpret_cast<const char *>(blocks_.structure + e->offset + 4) : nullptr;
}

// The properties were checked by open: each lies inside the structure block
// and names a string that ends inside the strings block, so the comparison
// reads no more of a name than the length of the one sought.
bool Fdt::property(Fdt_node node, const char *name, Fdt_property *out) const {
  return property(node, name, strlen(name), out);
}

bool Fdt::property(Fdt_node node, const char *name, size_t len, Fdt_property *out) const {
  const Entry *e = entry(node);
  if (!e) return false;
  const unsigned char *s = blocks_.structure;
  for (uint32_t at = e->props;;) {
    uint32_t kind = fdt_be32(s + at);
    if (kind == fdt::nop) {
      at += 4;
      continue;
    }
    if (kind != fdt::prop) return false;
    uint32_t size = fdt_be32(s + at + 4);
    if (name_is(reinterpret_cast<const char *>(blocks_.strings + fdt_be32(s + at + 8)), name, len)) {
      *out = {s + at + 12, size};
      return true;
    }
    at += 12 + padded(size);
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
  Fdt_property p;
  return property(node, name, &p) && u32_value(p, out);
}

bool Fdt::list_holds(const Fdt_property &list, const char *string) {
  size_t want = strlen(string) + 1;
  for (uint32_t at = 0; at < list.size;) {
    auto s = reinterpret_cast<const char *>(list.value + at);
    const void *nul = memchr(s, 0, list.size - at);
    if (!nul) return false;
    size_t len = size_t(static_cast<const char *>(nul) - s) + 1;
    if (len == want && memcmp(s, string, len) == 0) return true;
    at += uint32_t(len);
  }
  return false;
}

bool Fdt::is_compatible(Fdt_node node, const char *compatible) const {
  Fdt_property p;
  return property(node, fdt::compatible, &p) && list_holds(p, compatible);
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
  if (phandle == 0 || phandle == 0xffffffff || !entry(root())) return false;
  for (uint32_t i = 0; i < index_.count; ++i) {
    if (index_.nodes[i].phandle == phandle) {
      *out = {i};
      return true;
    }
  }
  return false;
}

bool Fdt::find_path(const char *path, Fdt_node *out) const {
  return find_path(path, strlen(path), out);
}

// The value of the alias, an absolute path.
bool Fdt::alias(const char *name, size_t len, const char **path, size_t *path_len) const {
  Fdt_node aliases;
  Fdt_property p;
  if (!find_path(fdt::aliases_path, &aliases) || !property(aliases, name, len, &p)) return false;
  const unsigned char *v = p.value;
  if (p.size < 2 || v[0] != '/' || memchr(v, 0, p.size) != v + p.size - 1) return false;
  *path = reinterpret_cast<const char *>(v);
  *path_len = p.size - 1;
  return true;
}

bool Fdt::child_named(Fdt_node parent, const char *component, size_t len, Fdt_node *out) const {
  Fdt_node child;
  for (bool more = first_child(parent, &child); more; more = next_sibling(child, &child)) {
    if (name_matches(name(child), component, len)) {
      *out = child;
      return true;
    }
  }
  return false;
}

bool Fdt::find_path(const char *path, size_t len, Fdt_node *out) const {
  // A NUL inside the path would end a name early.
  if (!entry(root()) || len == 0 || memchr(path, 0, len)) return false;
  if (path[0] != '/' && !alias(path, len, &path, &len)) return false;
  Fdt_node node = root();
  const char *end = path + len;
  for (const char *c = path + 1; c < end;) {
    const char *slash = static_cast<const char *>(memchr(c, '/', size_t(end - c)));
    size_t clen = size_t((slash ? slash : end) - c);
    if (clen && !child_named(node, c, clen, &node)) return false;
    if (!slash) break;
    c = slash + 1;
  }
  *out = node;
  return true;
}

bool Fdt::read_cells(Fdt_node node, const char *name, unsigned dflt, unsigned *cells) const {
  Fdt_property p;
  if (!property(node, name, &p)) {
    if (error_) return false;
    *cells = dflt;
    return true;
  }
  if (p.size != 4) return fail("devicetree cell count malformed");
  uint32_t v = fdt_be32(p.value);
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
  Fdt_node bus;
  Fdt_property p;
  if (!parent(node, &bus) || !address_cells(bus, &ac) || !size_cells(bus, &sc) || ac == 0) return false;
  if (!property(node, fdt::reg, &p)) return false;
  // At most 8 cells an entry: no product here wraps.
  uint64_t entry = 4ull * (ac + sc);
  if ((uint64_t(index) + 1) * entry > p.size) return false;
  const unsigned char *e = p.value + index * entry;
  uint64_t last;
  return read_number(e, ac, address) && read_number(e + 4 * ac, sc, size) &&
         window_end(*address, *size, &last);
}

// The window [*address, + size) of the bus's children moved into the bus's
// parent's address space, when one window of the bus's "ranges" holds it
// whole; windows that run past 2^64 on either side map nothing.
bool Fdt::translate(Fdt_node bus, uint64_t *address, uint64_t size) const {
  unsigned child_ac, child_sc, parent_ac;
  Fdt_node above;
  Fdt_property r;
  if (!parent(bus, &above) || !address_cells(bus, &child_ac) || !size_cells(bus, &child_sc) ||
      !address_cells(above, &parent_ac) || !property(bus, fdt::ranges, &r))
    return false;
  if (r.size == 0) return true;  // one to one
  uint64_t entry = 4ull * (child_ac + parent_ac + child_sc);
  uint64_t last;
  if (!window_end(*address, size, &last)) return false;
  for (uint64_t at = 0; entry && at + entry <= r.size; at += entry) {
    uint64_t child, parent, len, child_last, parent_last;
    const unsigned char *e = r.value + at;
    if (!read_number(e, child_ac, &child) || !read_number(e + 4 * child_ac, parent_ac, &parent) ||
        !read_number(e + 4 * (child_ac + parent_ac), child_sc, &len) || len == 0 ||
        !window_end(child, len, &child_last) || !window_end(parent, len, &parent_last))
      continue;
    if (*address >= child && last <= child_last) {
      // Inside a window whose parent side ends below 2^64: no wrap.
      *address = *address - child + parent;
      return true;
    }
  }
  return false;
}

bool Fdt::cpu_address(Fdt_node node, unsigned index, uint64_t *address, uint64_t *size) const {
  uint64_t a, s;
  if (!reg(node, index, &a, &s)) return false;
  // Up from the node's bus to the root: each bus maps its children's
  // addresses into its parent's through "ranges".
  Fdt_node bus;
  for (bool more = parent(node, &bus); more && bus.index != root().index; more = parent(bus, &bus))
    if (!translate(bus, &a, s)) return false;
  *address = a;
  *size = s;
  return true;
}

bool Fdt::cpu_address(Fdt_node node, unsigned index, uint64_t *address) const {
  uint64_t size;
  return cpu_address(node, index, address, &size);
}

// The node "interrupt-parent" names, on the node or the nearest node above
// it that has one.
bool Fdt::interrupt_parent(Fdt_node node, Fdt_node *controller) const {
  uint32_t phandle = 0;
  for (bool more = true; more && !phandle; more = parent(node, &node))
    if (!u32_property(node, fdt::interrupt_parent, &phandle) && error_) return false;
  return find_phandle(phandle, controller);
}

bool Fdt::gic_interrupt(Fdt_node node, uint32_t *id) const {
  Fdt_property irqs, marker;
  Fdt_node controller;
  uint32_t cells;
  // The cell count times 4 in 64 bits: a count of 2^30 must not wrap the
  // size check to 0.
  if (!property(node, fdt::interrupts, &irqs) || !interrupt_parent(node, &controller) ||
      !property(controller, fdt::interrupt_controller, &marker) ||
      !u32_property(controller, fdt::interrupt_cells, &cells) || cells < fdt::gic_interrupt_cells ||
      irqs.size < 4ull * cells)
    return false;
  uint32_t type = fdt_be32(irqs.value), number = fdt_be32(irqs.value + 4);
  if (type == fdt::gic_spi && number < gic::spi_count) *id = number + gic::spi_base;
  else if (type == fdt::gic_ppi && number < gic::ppi_count) *id = number + gic::ppi_base;
  else return false;
  return true;
}

bool Fdt::clock_frequency(Fdt_node node, uint32_t *hz) const {
  if (u32_property(node, fdt::clock_frequency, hz)) return true;
  Fdt_property clocks;
  Fdt_node clock;
  return property(node, fdt::clocks, &clocks) && clocks.size >= 4 &&
         find_phandle(fdt_be32(clocks.value), &clock) && is_compatible(clock, fdt::fixed_clock) &&
         u32_property(clock, fdt::clock_frequency, hz);
}

bool Fdt_walk::next(Fdt_node *node) {
  if (at_ >= tree_.node_count()) return false;
  *node = {at_++};
  return true;
}
