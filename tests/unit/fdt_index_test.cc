// The devicetree reader's node index and its arithmetic: the node bound on
// each side, the links and phandles it records, one index shared by every
// tree (the older tree says so), property names shared or overlong, and
// interrupt cells, reg pairs and ranges windows at the top of the 64-bit
// address space.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "support/fdt_builder.h"

namespace {

// The blob in a buffer of exactly its size (the sanitizer build catches a
// read past its end), opened.
struct Tree {
  explicit Tree(const Fdt_bytes &b) : size(b.size()), bytes(new unsigned char[b.size()]) {
    memcpy(bytes.get(), b.data(), b.size());
    opened = fdt.open(bytes.get(), size);
  }
  size_t size;
  std::unique_ptr<unsigned char[]> bytes;
  Fdt fdt;
  bool opened;
};

Fdt_node at(const Fdt &t, const char *path) {
  Fdt_node n;
  EXPECT_TRUE(t.find_path(path, &n)) << path;
  return n;
}

// A root with count - 1 children, the last with phandle 7.
Fdt_bytes flat_tree(unsigned count) {
  Fdt_builder b;
  b.begin("");
  for (unsigned i = 1; i < count; ++i) {
    b.begin("n@" + std::to_string(i));
    if (i == count - 1) b.cells("phandle", {7});
    b.end();
  }
  return b.end().build();
}

TEST(Fdt_index_test, TheNodeBoundOnEachSide) {
  {
    Tree t(flat_tree(Fdt::max_nodes));
    ASSERT_TRUE(t.opened) << t.fdt.error();
    EXPECT_EQ(t.fdt.node_count(), Fdt::max_nodes);
    Fdt_node last = at(t.fdt, ("/n@" + std::to_string(Fdt::max_nodes - 1)).c_str()), p;
    ASSERT_TRUE(t.fdt.find_phandle(7, &p));
    EXPECT_EQ(p.index, last.index);
    EXPECT_EQ(p.index, Fdt::max_nodes - 1);
  }
  Tree over(flat_tree(Fdt::max_nodes + 1));
  EXPECT_FALSE(over.opened);
  EXPECT_STREQ(over.fdt.error(), "devicetree has more nodes than the reader holds");
  EXPECT_EQ(over.fdt.node_count(), 0u);
  Fdt_bytes blob = flat_tree(Fdt::max_nodes + 1);
  Uart_desc d;
  const char *why = nullptr;
  EXPECT_FALSE(fdt_find_console(blob.data(), blob.size(), &d, &why));
  EXPECT_STREQ(why, "devicetree has more nodes than the reader holds");
}

TEST(Fdt_index_test, LinksInDocumentOrder) {
  // NOPs between nodes and properties, and a property after a child node,
  // which is not the node's.
  Tree t(Fdt_builder()
             .begin("")
             .begin("a")
             .nop()
             .str("x", "1")
             .begin("a1").begin("a1a").end().end()
             .nop()
             .begin("a2").end()
             .cells("phandle", {5})
             .end()
             .nop()
             .begin("b").end()
             .end()
             .build());
  ASSERT_TRUE(t.opened) << t.fdt.error();
  std::vector<std::string> order;
  Fdt_walk walk(t.fdt);
  for (Fdt_node n; walk.next(&n);) order.push_back(t.fdt.name(n));
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", "a1", "a1a", "a2", "b"}));
  auto children = [&](const char *path) {
    std::vector<std::string> names;
    Fdt_node n;
    for (bool more = t.fdt.first_child(at(t.fdt, path), &n); more; more = t.fdt.next_sibling(n, &n))
      names.push_back(t.fdt.name(n));
    return names;
  };
  EXPECT_EQ(children("/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(children("/a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(children("/a/a1/a1a"), std::vector<std::string>{});
  EXPECT_EQ(children("/b"), std::vector<std::string>{});
  Fdt_node p;
  ASSERT_TRUE(t.fdt.parent(at(t.fdt, "/a/a1/a1a"), &p));
  EXPECT_STREQ(t.fdt.name(p), "a1");
  EXPECT_FALSE(t.fdt.parent(t.fdt.root(), &p));
  EXPECT_FALSE(t.fdt.next_sibling(t.fdt.root(), &p));
  Fdt_property x;
  EXPECT_TRUE(t.fdt.property(at(t.fdt, "/a"), "x", &x));
  EXPECT_FALSE(t.fdt.property(at(t.fdt, "/a"), "phandle", &x)) << "after a child node";
  EXPECT_FALSE(t.fdt.find_phandle(5, &p)) << "after a child node";
  EXPECT_FALSE(t.fdt.first_child({t.fdt.node_count()}, &p)) << "past the index";
  EXPECT_EQ(t.fdt.name({t.fdt.node_count()}), nullptr);
  EXPECT_EQ(t.fdt.error(), nullptr);
}

TEST(Fdt_index_test, PhandlesAsALookupWouldFindThem) {
  const struct {
    const char *what;
    std::function<void(Fdt_builder &)> props;
    uint32_t found;  // 0: no phandle
  } cases[] = {
      {"phandle", [](Fdt_builder &b) { b.cells("phandle", {9}); }, 9},
      {"linux,phandle alone", [](Fdt_builder &b) { b.cells("linux,phandle", {9}); }, 9},
      {"phandle first, then linux,phandle",
       [](Fdt_builder &b) { b.cells("phandle", {9}).cells("linux,phandle", {8}); }, 9},
      {"linux,phandle first, then phandle",
       [](Fdt_builder &b) { b.cells("linux,phandle", {8}).cells("phandle", {9}); }, 9},
      {"phandle malformed: linux,phandle",
       [](Fdt_builder &b) { b.prop("phandle", {0, 9}).cells("linux,phandle", {8}); }, 8},
      {"linux,phandle malformed first, then phandle",
       [](Fdt_builder &b) { b.prop("linux,phandle", {1}).cells("phandle", {9}); }, 9},
      {"two phandles: the first", [](Fdt_builder &b) { b.cells("phandle", {9}).cells("phandle", {8}); }, 9},
      {"a malformed first phandle hides a second",
       [](Fdt_builder &b) { b.prop("phandle", {1}).cells("phandle", {9}); }, 0},
      {"64-bit value that fits", [](Fdt_builder &b) { b.cells("phandle", {0, 9}); }, 9},
      {"64-bit value that does not fit", [](Fdt_builder &b) { b.cells("phandle", {1, 9}); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Fdt_builder b;
    b.begin("").begin("other").cells("phandle", {1}).end().begin("node");
    c.props(b);
    Tree t(b.end().end().build());
    ASSERT_TRUE(t.opened) << t.fdt.error();
    Fdt_node node = at(t.fdt, "/node"), n;
    for (uint32_t v : {8u, 9u}) {
      bool found = t.fdt.find_phandle(v, &n);
      EXPECT_EQ(found, v == c.found) << v;
      if (found) {
        EXPECT_EQ(n.index, node.index);
      }
    }
  }
  // The first node of a phandle wins; 0 and ~0 name none.
  Tree t(Fdt_builder().begin("").begin("a").cells("phandle", {3}).end().begin("b").cells("phandle", {3})
             .end().begin("z").cells("phandle", {0}).end().begin("m").cells("phandle", {0xffffffff})
             .end().end().build());
  ASSERT_TRUE(t.opened);
  Fdt_node n;
  ASSERT_TRUE(t.fdt.find_phandle(3, &n));
  EXPECT_STREQ(t.fdt.name(n), "a");
  EXPECT_FALSE(t.fdt.find_phandle(0, &n));
  EXPECT_FALSE(t.fdt.find_phandle(0xffffffff, &n));
}

TEST(Fdt_index_test, TheIndexHeldByTheLastTreeOpened) {
  Fdt_bytes a = Fdt_builder().begin("").begin("first").end().end().build();
  Fdt_bytes b = Fdt_builder().begin("").begin("second").end().end().build();
  Fdt older, newer;
  ASSERT_TRUE(older.open(a.data(), a.size()));
  Fdt_node n;
  EXPECT_TRUE(older.find_path("/first", &n));
  ASSERT_TRUE(newer.open(b.data(), b.size()));
  EXPECT_TRUE(newer.find_path("/second", &n));
  EXPECT_FALSE(newer.find_path("/first", &n));
  EXPECT_EQ(newer.error(), nullptr);
  // The older tree answers nothing, not the newer tree's nodes.
  EXPECT_FALSE(older.find_path("/first", &n));
  EXPECT_FALSE(older.find_path("/second", &n));
  EXPECT_EQ(older.name(older.root()), nullptr);
  EXPECT_EQ(older.node_count(), 0u);
  EXPECT_STREQ(older.error(), "devicetree index taken by another tree");
  // Opened again, it holds the index.
  ASSERT_TRUE(older.open(a.data(), a.size()));
  EXPECT_TRUE(older.find_path("/first", &n));
  EXPECT_EQ(older.error(), nullptr);
  // A failed open leaves no tree holding it.
  Fdt_bytes bad = a;
  put_be32(bad, get_be32(bad, fdt::off_struct), fdt::nop);
  Fdt failed;
  EXPECT_FALSE(failed.open(bad.data(), bad.size()));
  EXPECT_FALSE(failed.find_path("/first", &n));
  EXPECT_FALSE(older.find_path("/first", &n));
}

// The strings block as a test lays it out: the builder's, replaced.
Fdt_bytes with_strings(Fdt_bytes blob, const std::string &strings) {
  size_t at = get_be32(blob, fdt::off_strings);
  blob.resize(at);
  blob.insert(blob.end(), strings.begin(), strings.end());
  put_be32(blob, fdt::off_size_strings, uint32_t(strings.size()));
  put_be32(blob, fdt::off_totalsize, uint32_t(blob.size()));
  return blob;
}

// A root whose properties name the strings at the given offsets.
Fdt_bytes named_by(std::initializer_list<uint32_t> offsets, const std::string &strings) {
  Fdt_builder b;
  b.begin("");
  for (size_t i = 0; i < offsets.size(); ++i) b.cells("p" + std::to_string(i), {uint32_t(i)});
  Fdt_bytes blob = b.end().build();
  size_t prop = get_be32(blob, fdt::off_struct) + 8;  // behind the root's token and name
  for (uint32_t off : offsets) {
    put_be32(blob, prop + 8, off);
    prop += 16;
  }
  return with_strings(blob, strings);
}

uint32_t value_of(const Fdt &t, const char *name) {
  uint32_t v = 0xdead;
  t.u32_property(t.root(), name, &v);
  return v;
}

TEST(Fdt_index_test, SharedAndOverlongPropertyNames) {
  // "linux,phandle" holds "phandle" at 6 and "handle" at 7: three names,
  // one string.
  std::string strings = std::string("linux,phandle") + '\0' + "reg" + '\0';
  Tree shared(named_by({0, 6, 7, 14, 14}, strings));
  ASSERT_TRUE(shared.opened) << shared.fdt.error();
  EXPECT_EQ(value_of(shared.fdt, "linux,phandle"), 0u);
  EXPECT_EQ(value_of(shared.fdt, "phandle"), 1u);
  EXPECT_EQ(value_of(shared.fdt, "handle"), 2u);
  EXPECT_EQ(value_of(shared.fdt, "reg"), 3u) << "the first of two";
  EXPECT_EQ(value_of(shared.fdt, "hand"), 0xdeadu);
  Fdt_node n;
  ASSERT_TRUE(shared.fdt.find_phandle(1, &n)) << "the phandle named inside another string";
  EXPECT_EQ(n.index, 0u);

  // A name of 100,000 bytes that begins as a sought one, many properties
  // naming it, and the last NUL of the block ending it.
  std::string overlong = "compatible" + std::string(100000, 'x');
  Tree longer(named_by({0, 0, 0, uint32_t(overlong.size() + 1)}, overlong + '\0' + "compatible" + '\0'));
  ASSERT_TRUE(longer.opened) << longer.fdt.error();
  EXPECT_EQ(value_of(longer.fdt, "compatible"), 3u);
  EXPECT_EQ(value_of(longer.fdt, overlong.c_str()), 0u);
  EXPECT_EQ(value_of(longer.fdt, (overlong + "x").c_str()), 0xdeadu);

  // The last name ends at the block's last byte; one byte on, no NUL follows.
  std::string end = std::string("a") + '\0' + "last" + '\0';
  Tree inside(named_by({2}, end));
  ASSERT_TRUE(inside.opened) << inside.fdt.error();
  EXPECT_EQ(value_of(inside.fdt, "last"), 0u);
  Tree empty_name(named_by({6}, end));  // the block's last NUL: the empty name
  ASSERT_TRUE(empty_name.opened) << empty_name.fdt.error();
  EXPECT_EQ(value_of(empty_name.fdt, ""), 0u);
  for (uint32_t off : {7u, 0xffffffffu}) {
    Tree outside(named_by({off}, end));
    EXPECT_FALSE(outside.opened) << off;
    EXPECT_STREQ(outside.fdt.error(), "devicetree property name outside the strings block") << off;
  }
  Tree unterminated(named_by({2}, std::string("a") + '\0' + "last"));
  EXPECT_FALSE(unterminated.opened);
  EXPECT_STREQ(unterminated.fdt.error(), "devicetree property name outside the strings block");
}

TEST(Fdt_index_test, AliasesAndPathsBoundedByTheirLength) {
  Tree t(Fdt_builder()
             .begin("")
             .begin("aliases")
             .str("serial", "/uart@1")
             .str("serial0" + std::string(5000, '0'), "/uart@2")
             .str("serial0", "/uart@2")
             .str("relative", "uart@1")
             .prop("unterminated", {'/', 'u'})
             .end()
             .begin("uart@1").end()
             .begin("uart@2").end()
             .end()
             .build());
  ASSERT_TRUE(t.opened) << t.fdt.error();
  const struct {
    std::string path;
    const char *found;  // null: none
  } cases[] = {
      {"serial", "uart@1"},       {"serial0", "uart@2"}, {"serial00", nullptr},
      {"seria", nullptr},         {"relative", nullptr}, {"unterminated", nullptr},
      {std::string("serial\0", 7), nullptr},  // a NUL inside the length
      {"/uart", "uart@1"},        {"/uart@2", "uart@2"}, {"/uart@", nullptr},
      {"/uart@1/", "uart@1"},     {"//uart@1", "uart@1"},
  };
  for (const auto &c : cases) {
    Fdt_node n;
    bool found = t.fdt.find_path(c.path.data(), c.path.size(), &n);
    EXPECT_EQ(found, c.found != nullptr) << c.path;
    if (found && c.found) {
      EXPECT_STREQ(t.fdt.name(n), c.found) << c.path;
    }
  }
  EXPECT_EQ(t.fdt.error(), nullptr);
}

// The PSCI node is read in one pass without the index: past its node bound
// too, /psci before any compatible node, and nothing from a damaged tree.
TEST(Fdt_index_test, PsciReadWithoutTheIndex) {
  auto tree = [](unsigned filler, bool psci_method) {
    Fdt_builder b;
    b.begin("").begin("firmware").begin("power").strs("compatible", {"arm,psci-1.0"}).str("method", "smc")
        .end().end();
    for (unsigned i = 0; i < filler; ++i) b.begin("n").end();
    b.begin("psci");
    if (psci_method) b.str("method", "hvc");
    return b.end().end().build();
  };
  const struct {
    const char *what;
    Fdt_bytes tree;
    const char *method;
  } cases[] = {
      {"/psci after a compatible node", tree(0, true), "hvc"},
      {"/psci without method: the compatible node", tree(0, false), "smc"},
      {"past the index's node bound", tree(Fdt::max_nodes, true), "hvc"},
  };
  for (const auto &c : cases) {
    const char *m = fdt_psci_method(c.tree.data(), c.tree.size());
    EXPECT_STREQ(m, c.method) << c.what;
  }
  // Damage after both nodes: the tree is not read.
  Fdt_bytes damaged = tree(0, true);
  size_t end = get_be32(damaged, fdt::off_struct) + get_be32(damaged, fdt::off_size_struct) - 8;
  put_be32(damaged, end, 7);  // the root's FDT_END_NODE
  EXPECT_EQ(fdt_psci_method(damaged.data(), damaged.size()), nullptr);
}

// A GIC with the given #interrupt-cells and a device whose "interrupts"
// comes last in its node: a value read past its size reads the tokens that
// follow (END_NODE, 2), which make an SPI of a one-cell value.
Fdt_bytes interrupt_tree(uint32_t cells, std::initializer_list<uint32_t> interrupts) {
  return Fdt_builder()
      .begin("")
      .cells("interrupt-parent", {1})
      .begin("gic")
      .cells("phandle", {1})
      .prop("interrupt-controller", {})
      .cells("#interrupt-cells", {cells})
      .end()
      .begin("dev")
      .cells("interrupts", interrupts)
      .end()
      .end()
      .build();
}

TEST(Fdt_arithmetic_test, InterruptCellsInSixtyFourBits) {
  const struct {
    uint32_t cells;
    std::initializer_list<uint32_t> interrupts;
    uint32_t id;  // 0: none
  } cases[] = {
      {3, {0, 1, 4}, 33},
      {3, {1, 9, 4}, 25},
      {3, {0, 1}, 0},  // one cell short
      {4, {0, 2, 4, 0}, 34},
      {4, {0, 2, 4}, 0},
      {2, {0, 1}, 0},  // not the GIC's specifier
      // 4 * cells: 0xfffffffc, 2^32 and 2^32 + 4, which 32 bits wrap to 0
      // and 4.
      {0x3fffffff, {0}, 0},
      {0x40000000, {0}, 0},
      {0x40000001, {0}, 0},
      {0x40000000, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "#interrupt-cells " << c.cells << ", " << c.interrupts.size()
                                    << " cells");
    Tree t(interrupt_tree(c.cells, c.interrupts));
    ASSERT_TRUE(t.opened) << t.fdt.error();
    uint32_t id = 0;
    EXPECT_EQ(t.fdt.gic_interrupt(at(t.fdt, "/dev"), &id), c.id != 0);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(t.fdt.error(), nullptr);
  }
}

constexpr uint64_t top = ~0ull;

// A bus at the root (two address and size cells on every level) with one
// ranges window, and a device on it.
Fdt_bytes bus_tree(uint64_t child, uint64_t parent, uint64_t len, uint64_t address, uint64_t size) {
  auto hi = [](uint64_t v) { return uint32_t(v >> 32); };
  auto lo = [](uint64_t v) { return uint32_t(v); };
  return Fdt_builder()
      .begin("")
      .cells("#address-cells", {2})
      .cells("#size-cells", {2})
      .begin("bus")
      .cells("#address-cells", {2})
      .cells("#size-cells", {2})
      .cells("ranges", {hi(child), lo(child), hi(parent), lo(parent), hi(len), lo(len)})
      .begin("dev")
      .cells("reg", {hi(address), lo(address), hi(size), lo(size)})
      .end()
      .end()
      .end()
      .build();
}

TEST(Fdt_arithmetic_test, RangesWindowsAtTheTop) {
  const struct {
    const char *what;
    uint64_t child, parent, len, address, size;
    bool mapped;
    uint64_t cpu;
  } cases[] = {
      {"inside", 0, 0x40000000, 0x1000, 0x100, 0x10, true, 0x40000100},
      {"parent window ends at the top", 0, top - 0xfff, 0x1000, 0xff0, 0x10, true, top - 0xf},
      {"parent window one byte past the top", 0, top - 0xfff, 0x1001, 0xff0, 0x10, false, 0},
      {"address beyond the top: parent plus offset wraps", 0, top - 0xfff, 0x2000, 0x1000, 0x10, false, 0},
      {"child window ends at the top", top - 0xfff, 0x1000, 0x1000, top - 0xf, 0x10, true, 0x1ff0},
      {"child window one byte past the top", top - 0xfff, 0x1000, 0x1001, top - 0xf, 0x10, false, 0},
      {"device ends at the window's end", 0, 0x40000000, 0x1000, 0xff0, 0x10, true, 0x40000ff0},
      {"device runs one byte past the window", 0, 0x40000000, 0x1000, 0xff1, 0x10, false, 0},
      {"device below the window", 0x1000, 0x40000000, 0x1000, 0xfff, 0x10, false, 0},
      {"device window larger than the bus's", 0, 0x40000000, 0x1000, 0, 0x1001, false, 0},
      {"empty window", 0, 0x40000000, 0, 0, 0x10, false, 0},
      {"address alone (size 0) at the window's last byte", 0, 0x40000000, 0x1000, 0xfff, 0, true,
       0x40000fff},
      {"whole address space, one to one", 0, 0, top, 0x9000000, 0x1000, true, 0x9000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Tree t(bus_tree(c.child, c.parent, c.len, c.address, c.size));
    ASSERT_TRUE(t.opened) << t.fdt.error();
    uint64_t a = 0, s = 0;
    EXPECT_EQ(t.fdt.cpu_address(at(t.fdt, "/bus/dev"), 0, &a, &s), c.mapped);
    if (c.mapped) {
      EXPECT_EQ(a, c.cpu);
      EXPECT_EQ(s, c.size);
    }
  }
}

TEST(Fdt_arithmetic_test, RegPairsAtTheTop) {
  const struct {
    uint64_t address, size;
    bool read;
  } cases[] = {
      {top - 0xf, 0x10, true},   // the last byte is 2^64 - 1
      {top - 0xf, 0x11, false},  // one past it
      {top, 1, true},
      {top, 2, false},
      {top, 0, true},  // the address alone
      {0, top, true},
      {1, top, true},  // 2^64 - 1 bytes up to the last
      {2, top, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " size " << c.size);
    Fdt_builder b;
    b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2}).begin("dev");
    b.cells("reg", {uint32_t(c.address >> 32), uint32_t(c.address), uint32_t(c.size >> 32), uint32_t(c.size)});
    Tree t(b.end().end().build());
    ASSERT_TRUE(t.opened);
    uint64_t a = 0, s = 0;
    EXPECT_EQ(t.fdt.reg(at(t.fdt, "/dev"), 0, &a, &s), c.read);
    EXPECT_EQ(t.fdt.cpu_address(at(t.fdt, "/dev"), 0, &a), c.read);
    if (c.read) {
      EXPECT_EQ(a, c.address);
    }
  }
}

}  // namespace
