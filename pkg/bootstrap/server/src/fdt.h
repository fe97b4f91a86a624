// A read-only reader of flattened devicetrees (the blob a firmware hands
// over), bounded by the bytes it is given. open checks the header and its
// blocks, then reads the whole structure block once: every token checked to
// lie inside its block, every name to end inside it, nesting deeper than
// max_depth or more than max_nodes nodes counted as damage. It records each
// node with its parent, next sibling, phandle and where its properties
// begin, so every lookup after it reads only the nodes and properties it
// asks about. Nothing recurses.
//
// The node index is large (max_nodes entries of 16 bytes), so it is not part
// of the Fdt object, which callers keep on the stack: there is one, in
// static storage, and the last tree opened holds it. A tree opened before it
// then answers nothing and says so in error(). Only an image that opens a
// tree links it (the generic one); fdt_psci_method does without it.
//
// Reading functions return false both for "not there" and for damage; the
// first damage found is kept in error() (a short static text), so a caller
// that must tell the two apart looks there.
// Layer: format readers [loader_formats].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fdt_tokens.h"
#include "uart_desc.h"

// One node: its place in the index, in document order (the root is 0).
struct Fdt_node {
  static constexpr uint32_t none = 0xffffffff;
  uint32_t index = none;
};

// A property's value inside the structure block.
struct Fdt_property {
  const unsigned char *value = nullptr;
  uint32_t size = 0;
};

class Fdt {
public:
  // Nodes nest at most this deep below the root.
  static constexpr unsigned max_depth = 32;
  // The most nodes a tree may have: firmware trees have tens (QEMU's virt)
  // to a few thousand (the largest SoC trees); 16 bytes each.
  static constexpr unsigned max_nodes = 4096;
  // A firmware's tree is a few dozen KiB; where only its address is known,
  // this is the most the reader takes on trust.
  static constexpr size_t firmware_max_size = 16u << 20;

  // Checks the header and the layout of its blocks against max_size, the
  // number of bytes that may be read at blob, and indexes the tree. False,
  // with error(), when the blob is not a tree this reader can read; blob may
  // be null.
  bool open(const void *blob, size_t max_size);
  const char *error() const { return error_; }
  // Nodes in the tree (0 until open succeeds).
  unsigned node_count() const;

  Fdt_node root() const { return {0}; }
  // An absolute path ("/soc/serial@ff000000"); a component without a unit
  // address also matches a node that has one ("serial" finds "serial@1").
  // A path not starting with '/' is looked up in /aliases first.
  // len bounds path (it need not be NUL-terminated within len).
  bool find_path(const char *path, size_t len, Fdt_node *out) const;
  bool find_path(const char *path, Fdt_node *out) const;
  bool first_child(Fdt_node parent, Fdt_node *child) const;
  bool next_sibling(Fdt_node node, Fdt_node *sibling) const;
  bool parent(Fdt_node node, Fdt_node *parent) const;
  // The node's name with its unit address ("" for the root), or null.
  const char *name(Fdt_node node) const;

  // The first property of the node with this name.
  bool property(Fdt_node node, const char *name, Fdt_property *out) const;
  // A value that holds one NUL-terminated string (nothing after the NUL).
  bool string_property(Fdt_node node, const char *name, const char **out) const;
  bool u32_property(Fdt_node node, const char *name, uint32_t *out) const;
  // Whether the string list "compatible" holds the string.
  bool is_compatible(Fdt_node node, const char *compatible) const;
  // Whether a string list (NUL-terminated strings one after the other)
  // holds the string.
  static bool list_holds(const Fdt_property &list, const char *string);
  // "status" absent, "okay" or "ok".
  bool is_enabled(Fdt_node node) const;
  // The first node, in document order, with this phandle ("phandle", or
  // "linux,phandle" where that is absent or malformed).
  bool find_phandle(uint32_t phandle, Fdt_node *out) const;

  // #address-cells and #size-cells of the node (as the parent of its
  // children's "reg"), 2 and 1 when absent; false when above fdt::max_cells.
  bool address_cells(Fdt_node node, unsigned *cells) const;
  bool size_cells(Fdt_node node, unsigned *cells) const;
  // The index-th (address, size) pair of "reg", in the parent's address
  // space; false when there is none, it does not fit in 64 bits or the
  // window it describes runs past 2^64.
  bool reg(Fdt_node node, unsigned index, uint64_t *address, uint64_t *size) const;
  // The same window translated through the "ranges" of every bus above the
  // node into the processor's address space; false where a bus does not map
  // all of it (no "ranges", or no window holds it whole) or a translation
  // runs past 2^64.
  bool cpu_address(Fdt_node node, unsigned index, uint64_t *address, uint64_t *size) const;
  bool cpu_address(Fdt_node node, unsigned index, uint64_t *address) const;
  // The first interrupt of "interrupts" as a GIC interrupt ID (SPI + 32,
  // PPI + 16), when the interrupt parent uses the GIC's 3-cell specifier.
  bool gic_interrupt(Fdt_node node, uint32_t *id) const;
  // "clock-frequency" of the node, else that of the fixed clock its first
  // "clocks" phandle names.
  bool clock_frequency(Fdt_node node, uint32_t *hz) const;

private:
  struct Entry;
  struct Index;
  static Index index_;
  bool fail(const char *why) const;
  bool index_tree();
  const Entry *entry(Fdt_node node) const;
  bool alias(const char *name, size_t len, const char **path, size_t *path_len) const;
  // The property whose name is the len bytes at name.
  bool property(Fdt_node node, const char *name, size_t len, Fdt_property *out) const;
  bool child_named(Fdt_node parent, const char *component, size_t len, Fdt_node *out) const;
  bool read_cells(Fdt_node node, const char *name, unsigned dflt, unsigned *cells) const;
  bool interrupt_parent(Fdt_node node, Fdt_node *controller) const;
  bool translate(Fdt_node bus, uint64_t *address, uint64_t size) const;

  Fdt_blocks blocks_;
  uint32_t generation_ = 0;
  mutable const char *error_ = "no devicetree";
};

// Every node of the tree in document order, depth first.
class Fdt_walk {
public:
  explicit Fdt_walk(const Fdt &tree) : tree_(tree) {}
  bool next(Fdt_node *node);

private:
  const Fdt &tree_;
  uint32_t at_ = 0;
};

// The console the tree describes: /chosen "stdout-path" (a path or an alias,
// with options such as "115200n8" after a ':'), else the first enabled node
// with the compatible of a supported UART. False, with *ignored set to a
// short static text saying why, when the tree is damaged or describes no
// UART the loader can drive; the caller then keeps the firmware console.
bool fdt_find_console(const void *fdt, size_t max_size, Uart_desc *out, const char **ignored);
// The same, and from the same reading of the tree the PSCI node's "method"
// as fdt_psci_method finds it (null when there is none or the tree is
// damaged), whether a console is found or not.
bool fdt_find_console(const void *fdt, size_t max_size, Uart_desc *out, const char **ignored,
                      const char **psci_method);

// The "method" property of the PSCI node: /psci, else the first node
// compatible with one of fdt::psci_compatibles, read in one pass over the
// tokens without the node index (so without its bound on the nodes). Null
// when there is none or the tree is damaged anywhere; otherwise a
// NUL-terminated string in the tree.
const char *fdt_psci_method(const void *fdt, size_t max_size);
