// The devicetree reader's lookups at their bounds: the PSCI node's search
// in a tree nested exactly as deep as the reader follows and one level
// deeper, the rate of "stdout-path" at the largest 32-bit value and one
// more, the first child and the phandles of the index's last node, behind
// which a larger tree's entries are left from before, and the shortest
// alias.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt.h"
#include "support/fdt_builder.h"

namespace {

// A PSCI node below the root, then nodes nested below it to levels deep.
Fdt_bytes psci_then_nested(unsigned levels) {
  Fdt_builder b;
  b.begin("").begin("psci").strs("compatible", {"arm,psci-1.0"}).str("method", "hvc").end();
  for (unsigned i = 0; i < levels; ++i) b.begin("n");
  for (unsigned i = 0; i < levels; ++i) b.end();
  return b.end().build();
}

TEST(Fdt_reader_bounds, ThePsciMethodIsReadInATreeNestedToTheBoundOnly) {
  struct Case {
    unsigned levels;
    const char *method;  // null: none
  } cases[] = {
      {Fdt::max_depth, "hvc"},
      {Fdt::max_depth + 1, nullptr},
      {Fdt::max_depth - 1, "hvc"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.levels);
    Fdt_bytes tree = psci_then_nested(c.levels);
    const char *m = fdt_psci_method(tree.data(), tree.size());
    EXPECT_EQ(std::string(m ? m : "(none)"), std::string(c.method ? c.method : "(none)"));
    // The index follows the same bound.
    Fdt t;
    EXPECT_EQ(t.open(tree.data(), tree.size()), c.method != nullptr) << (t.error() ? t.error() : "");
  }
}

Fdt_bytes console_tree(const std::string &stdout_path) {
  return Fdt_builder()
      .begin("")
      .cells("#address-cells", {1})
      .cells("#size-cells", {1})
      .begin("uart@9000000")
      .str("compatible", "arm,pl011")
      .cells("reg", {0x09000000, 0x1000})
      .end()
      .begin("chosen")
      .str("stdout-path", stdout_path)
      .end()
      .end()
      .build();
}

TEST(Fdt_reader_bounds, TheConsoleRateIsReadUpToTheLargest32BitValue) {
  struct Case {
    const char *path;
    uint32_t baud;  // 0: not described
  } cases[] = {
      {"/uart@9000000:4294967295", 4294967295u},
      {"/uart@9000000:4294967296", 0},
      {"/uart@9000000:42949672950", 0},
      {"/uart@9000000:115200n8", 115200},
      {"/uart@9000000:9", 9},
      {"/uart@9000000:", 0},
      {"/uart@9000000", 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.path);
    Fdt_bytes tree = console_tree(c.path);
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(fdt_find_console(tree.data(), tree.size(), &d, &why)) << why;
    EXPECT_EQ(d.baud, c.baud);
  }
}

TEST(Fdt_reader_bounds, TheLastNodeHasNoChildWhateverTheIndexHeldBefore) {
  // Three nodes, the third a child of the second...
  Fdt_bytes larger = Fdt_builder().begin("").begin("a").begin("b").end().end().end().build();
  // ...then two: the second, the last, has no child.
  Fdt_bytes smaller = Fdt_builder().begin("").begin("a").end().end().build();
  Fdt first;
  ASSERT_TRUE(first.open(larger.data(), larger.size()));
  Fdt_node a, child;
  ASSERT_TRUE(first.first_child(first.root(), &a));
  ASSERT_TRUE(first.first_child(a, &child));
  Fdt second;
  ASSERT_TRUE(second.open(smaller.data(), smaller.size()));
  ASSERT_EQ(second.node_count(), 2u);
  ASSERT_TRUE(second.first_child(second.root(), &a));
  EXPECT_EQ(a.index, 1u);
  EXPECT_FALSE(second.first_child(a, &child));
  Fdt_node none;
  EXPECT_FALSE(second.next_sibling(a, &none));
  EXPECT_FALSE(second.parent(second.root(), &none));
}

TEST(Fdt_reader_bounds, PhandlesAreLookedUpAmongTheTreesOwnNodesOnly) {
  Fdt_bytes larger = Fdt_builder()
                         .begin("")
                         .begin("a")
                         .cells("phandle", {4})
                         .end()
                         .begin("b")
                         .cells("phandle", {5})
                         .end()
                         .end()
                         .build();
  Fdt_bytes smaller = Fdt_builder().begin("").begin("a").cells("phandle", {4}).end().end().build();
  Fdt first;
  ASSERT_TRUE(first.open(larger.data(), larger.size()));
  Fdt_node n;
  ASSERT_TRUE(first.find_phandle(5, &n));
  EXPECT_EQ(n.index, 2u);
  Fdt second;
  ASSERT_TRUE(second.open(smaller.data(), smaller.size()));
  ASSERT_TRUE(second.find_phandle(4, &n)) << "the last node's own phandle";
  EXPECT_EQ(n.index, 1u);
  EXPECT_FALSE(second.find_phandle(5, &n)) << "an entry behind the index";
}

TEST(Fdt_reader_bounds, AnAliasIsAtLeastTheRootsPath) {
  struct Case {
    const char *value;  // the alias's string
    bool found;
    const char *name;   // of the node found
  } cases[] = {
      {"/", true, ""},
      {"", false, nullptr},
      {"/a", true, "a"},
      {"a", false, nullptr},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string("alias \"") + c.value + "\"");
    Fdt_bytes tree =
        Fdt_builder().begin("").begin("a").end().begin("aliases").str("x", c.value).end().end().build();
    Fdt t;
    ASSERT_TRUE(t.open(tree.data(), tree.size()));
    Fdt_node n;
    EXPECT_EQ(t.find_path("x", &n), c.found);
    if (c.found) {
      EXPECT_STREQ(t.name(n), c.name);
    }
  }
}

}  // namespace
