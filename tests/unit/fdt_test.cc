// The devicetree reader: the generic bindings on small trees, the console
// it finds for each supported UART, and a table of damaged trees, each
// ending in false with its reason and no read outside the bytes given.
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

// The blob copied into a buffer of exactly its size, so that the sanitizer
// build catches a read past its end.
struct Exact {
  // An empty blob still gets one byte of storage while size stays 0, so the reader is handed a
  // real pointer and has to refuse the tree by its size.
  explicit Exact(const Fdt_bytes &b) : size(b.size()), bytes(new unsigned char[b.size() ? b.size() : 1]) {
    memcpy(bytes.get(), b.data(), b.size());
  }
  size_t size;
  std::unique_ptr<unsigned char[]> bytes;
};

// The tree QEMU's virt machine makes, in the parts the reader uses: the GIC
// as interrupt parent at the root, the PL011 with its APB clock, and
// /chosen naming it.
Fdt_bytes virt_tree(const std::string &stdout_path, uint32_t version = 17) {
  // The UART comes before the interrupt controller and the clock that phandles 0x8002 and 0x8000
  // stand for, so the reader has to resolve references to nodes further on in the tree.
  Fdt_builder b;
  b.begin("")
      .cells("interrupt-parent", {0x8002})
      .cells("#size-cells", {2})
      .cells("#address-cells", {2})
      .str("compatible", "linux,dummy-virt")
      .begin("psci")
      .strs("compatible", {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"})
      .str("method", "hvc")
      .end()
      .begin("pl011@9000000")
      .strs("clock-names", {"uartclk", "apb_pclk"})
      .cells("clocks", {0x8000, 0x8000})
      .cells("interrupts", {0, 1, 4})
      .cells("reg", {0, 0x09000000, 0, 0x1000})
      .strs("compatible", {"arm,pl011", "arm,primecell"})
      .end()
      .begin("intc@8000000")
      .cells("phandle", {0x8002})
      .cells("reg", {0, 0x08000000, 0, 0x10000, 0, 0x08010000, 0, 0x10000})
      .prop("interrupt-controller", {})
      .cells("#interrupt-cells", {3})
      .str("compatible", "arm,cortex-a15-gic")
      .end()
      .begin("apb-pclk")
      .cells("phandle", {0x8000})
      .cells("clock-frequency", {24000000})
      .cells("#clock-cells", {0})
      .str("compatible", "fixed-clock")
      .end()
      .begin("aliases")
      .str("serial0", "/pl011@9000000")
      .end()
      .begin("chosen");
  // An empty path leaves /chosen without the property, and the finder then has to search for a
  // UART itself.
  if (!stdout_path.empty()) b.str("stdout-path", stdout_path);
  return b.end().end().build(version);
}

bool find_console(const Fdt_bytes &tree, Uart_desc *d, const char **why) {
  // The copy is freed on return, and callers look at d and why afterwards, so neither may point
  // into the tree.
  Exact e(tree);
  return fdt_find_console(e.bytes.get(), e.size, d, why);
}

void expect_uart(const Uart_desc &d, Uart_desc::Kind kind, uint64_t base, uint8_t shift,
                 uint8_t width, uint32_t baud, uint32_t clock, uint32_t irq) {
  // Compared as int so that a mismatch prints as a plain number.
  EXPECT_EQ(int(d.kind), int(kind));
  EXPECT_EQ(d.base, base);
  EXPECT_EQ(d.reg_shift, shift);
  EXPECT_EQ(d.io_width, width);
  EXPECT_EQ(d.baud, baud);
  EXPECT_EQ(d.clock, clock);
  EXPECT_EQ(d.irq, irq);
}

// The same UART is reached by full path, by alias, by a path without the unit address and by
// search. The result may differ only in the baud rate, which is the number after the colon, or 0
// when there is none.
TEST(Fdt_console_test, TheVirtPl011ThroughEachWayOfNamingIt) {
  const struct {
    const char *stdout_path;
    uint32_t baud;
  } cases[] = {
      {"/pl011@9000000", 0}, {"/pl011@9000000:115200n8", 115200}, {"serial0:38400", 38400},
      {"serial0", 0},         {"/pl011:9600n8", 9600},             {"", 0},  // the first UART
  };
  for (const auto &c : cases) {
    // Version 17 added the size of the structure block to the header, so each way is also tried on
    // a tree of the version before it.
    for (uint32_t version : {16u, 17u}) {
      SCOPED_TRACE(std::string(c.stdout_path) + ", version " + std::to_string(version));
      Uart_desc d;
      const char *why = nullptr;
      ASSERT_TRUE(find_console(virt_tree(c.stdout_path, version), &d, &why)) << why;
      // SPI 1 is interrupt ID 33; the clock is the first "clocks" entry's.
      expect_uart(d, Uart_desc::Kind::Pl011, 0x09000000, 0, 4, c.baud, 24000000, 33);
    }
  }
}

// A board with a 16550 behind a bus that moves its address, beside a
// disabled UART and one without a driver.
Fdt_bytes soc_tree(const std::string &uart_props_compat, std::function<void(Fdt_builder &)> props,
                   const char *stdout_path = nullptr) {
  // props adds what a case needs to serial@3000, the one node a finder may end up with. The
  // disabled serial@1000 and the driverless serial@2000 come before it, so a search has to pass
  // over both instead of taking the first serial node.
  Fdt_builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2}).cells("interrupt-parent", {1});
  b.begin("interrupt-controller@f9010000")
      .cells("phandle", {1})
      .prop("interrupt-controller", {})
      .cells("#interrupt-cells", {3})
      .end();
  if (stdout_path) b.begin("chosen").str("stdout-path", stdout_path).end();
  // A ranges entry here is one cell of bus address, two of parent address and one of size. The
  // UART's 0x3000 misses the first window and falls into the second, which starts at bus address
  // 0, so the processor sees it at 0xfe003000. The order makes a reader that looks only at the
  // first entry fail.
  b.begin("soc")
      .cells("#address-cells", {1})
      .cells("#size-cells", {1})
      // Bus addresses from 0 map to 0xfe000000; a second window elsewhere.
      .cells("ranges", {0x10000000, 0, 0x20000000, 0x1000, 0x0, 0, 0xfe000000, 0x01000000});
  b.begin("serial@1000").str("compatible", "ns16550a").str("status", "disabled")
      .cells("reg", {0x1000, 0x100}).end();
  b.begin("serial@2000").str("compatible", "brcm,bcm2835-aux-uart").cells("reg", {0x2000, 0x100}).end();
  b.begin("serial@3000").str("compatible", uart_props_compat).cells("reg", {0x3000, 0x100});
  props(b);
  b.end().end();
  return b.end().build();
}

// Cases that leave properties out pin the defaults: register shift 0, and a width of 1 byte for
// ns16550a but 4 for the Cadence UART. A clock or speed not given reads as 0. An interrupt number
// out of range costs only irq, which becomes 0; the UART is still found.
TEST(Fdt_console_test, The16550AndCadencePaths) {
  const struct {
    const char *what;
    const char *compatible;
    std::function<void(Fdt_builder &)> props;
    Uart_desc::Kind kind;
    uint8_t shift, width;
    uint32_t baud, clock, irq;
  } cases[] = {
      {"DesignWare APB UART",
       "snps,dw-apb-uart",
       [](Fdt_builder &b) {
         // The interrupt cells are type, number and flags. Type 0 is an SPI, and SPI interrupt IDs
         // start at 32, so number 21 becomes 53.
         b.cells("reg-shift", {2}).cells("reg-io-width", {4}).cells("clock-frequency", {50000000})
             .cells("current-speed", {115200}).cells("interrupts", {0, 21, 4});
       },
       Uart_desc::Kind::Ns16550, 2, 4, 115200, 50000000, 53},
      {"plain ns16550a: byte registers, 64-bit clock value, a PPI",
       "ns16550a",
       [](Fdt_builder &b) {
         // Two cells make one 64-bit clock value with the high cell first, here 1843200. Interrupt
         // type 1 is a PPI, whose IDs start at 16, so number 9 becomes 25.
         b.cells("clock-frequency", {0, 1843200}).cells("interrupts", {1, 9, 4});
       },
       Uart_desc::Kind::Ns16550, 0, 1, 0, 1843200, 25},
      {"ns16550 with 16-bit registers", "ns16550",
       [](Fdt_builder &b) { b.cells("reg-shift", {1}).cells("reg-io-width", {2}); },
       Uart_desc::Kind::Ns16550, 1, 2, 0, 0, 0},
      {"Cadence UART as the ZynqMP describes it",
       "xlnx,xuartps",
       [](Fdt_builder &b) { b.cells("interrupts", {0, 21, 4}).cells("current-speed", {115200}); },
       Uart_desc::Kind::Cadence, 0, 4, 115200, 0, 53},
      {"Cadence UART by its own compatible; an interrupt number out of range", "cdns,uart-r1p12",
       [](Fdt_builder &b) { b.cells("interrupts", {0, 5000, 4}); },
       Uart_desc::Kind::Cadence, 0, 4, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Without a path the UART is found by search and its speed comes from current-speed. With one,
    // the 19200 in stdout-path has to win over that property.
    for (const char *path : {(const char *)nullptr, "/soc/serial@3000:19200"}) {
      Uart_desc d;
      const char *why = nullptr;
      ASSERT_TRUE(find_console(soc_tree(c.compatible, c.props, path), &d, &why)) << why;
      expect_uart(d, c.kind, 0xfe003000, c.shift, c.width, path ? 19200 : c.baud, c.clock, c.irq);
    }
  }
}

// A console that stdout-path names but that cannot be used is an error of its own. The finder must
// not fall back to another UART: in the two soc_tree rows with a path, serial@3000 would do, and
// the answer is still false.
TEST(Fdt_console_test, WhatItCannotUseIsNamed) {
  // Adds nothing, which leaves serial@3000 with just its compatible and reg.
  auto none = [](Fdt_builder &) {};
  // The last four rows share one reason for different causes: 0x2000 lies beyond a window of
  // 0x1000 bytes, a bus has no ranges to translate through, reg is absent, and a three-cell
  // address with 1 in its top cell needs more than 64 bits.
  const struct {
    const char *what;
    Fdt_bytes tree;
    const char *why;
  } cases[] = {
      {"stdout-path names nothing", virt_tree("/serial@1"), "devicetree stdout-path names no node"},
      {"alias missing", virt_tree("serial7:115200"), "devicetree stdout-path names no node"},
      {"stdout-path names a disabled UART", soc_tree("ns16550a", none, "/soc/serial@1000"),
       "devicetree stdout-path names a disabled node"},
      {"stdout-path names a UART without driver", soc_tree("ns16550a", none, "/soc/serial@2000"),
       "devicetree stdout-path names a UART without a driver"},
      {"no supported UART", soc_tree("vendor,uart", none), "devicetree describes no supported UART"},
      {"reg-io-width 8", soc_tree("ns16550a", [](Fdt_builder &b) { b.cells("reg-io-width", {8}); }),
       "devicetree UART reg-io-width not supported"},
      {"reg-io-width 3", soc_tree("ns16550a", [](Fdt_builder &b) { b.cells("reg-io-width", {3}); }),
       "devicetree UART reg-io-width not supported"},
      {"reg-shift 4", soc_tree("ns16550a", [](Fdt_builder &b) { b.cells("reg-shift", {4}); }),
       "devicetree UART reg-shift not supported"},
      {"reg-shift malformed", soc_tree("ns16550a", [](Fdt_builder &b) { b.prop("reg-shift", {2}); }),
       "devicetree UART reg-shift not supported"},
      {"reg-io-width malformed",
       soc_tree("ns16550a", [](Fdt_builder &b) { b.prop("reg-io-width", {0, 0, 4}); }),
       "devicetree UART reg-io-width not supported"},
      {"address outside every window of its bus",
       Fdt_builder().begin("").begin("bus").cells("#address-cells", {1}).cells("#size-cells", {1})
           .cells("ranges", {0, 0x40000000, 0x1000}).begin("uart@2000").str("compatible", "arm,pl011")
           .cells("reg", {0x2000, 0x100}).end().end().end().build(),
       "devicetree UART has no address the processor can reach"},
      {"bus without ranges",
       Fdt_builder().begin("").begin("i2c").cells("#address-cells", {1}).cells("#size-cells", {0})
           .begin("uart@48").str("compatible", "ns16550a").cells("reg", {0x48}).end().end().end().build(),
       "devicetree UART has no address the processor can reach"},
      {"no reg", Fdt_builder().begin("").begin("uart").str("compatible", "arm,pl011").end().end().build(),
       "devicetree UART has no address the processor can reach"},
      {"address above 64 bits",
       Fdt_builder().begin("").cells("#address-cells", {3}).begin("uart")
           .str("compatible", "arm,pl011").cells("reg", {1, 0, 0x1000, 0x100}).end().end().build(),
       "devicetree UART has no address the processor can reach"},
  };
  // The malformed rows hold one byte or three where a cell of four belongs. Such a value is
  // refused, not treated as absent, since a default width or shift could address the wrong
  // registers.
  for (const auto &c : cases) {
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(find_console(c.tree, &d, &why)) << c.what;
    // Reasons are compared as whole texts, so rewording one in the reader means changing it here
    // too.
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

// Each damage of a good tree, applied to its bytes; the blob is what the
// reader may read.
struct Damage {
  const char *what;
  // Works on the bytes in place and may also shorten them, which shrinks the buffer the reader
  // gets while totalsize in the header stays as it was.
  std::function<void(Fdt_bytes &)> apply;
  const char *why;
};

// Both offsets come from the header of the tree at hand, so the damages need not know where the
// builder puts its blocks.
size_t struct_off(const Fdt_bytes &b) { return get_be32(b, fdt::off_struct); }
size_t strings_off(const Fdt_bytes &b) { return get_be32(b, fdt::off_strings); }

// Several header values sit just past a limit. A totalsize of 39 is one less than the 40-byte
// header, and offset 36 is aligned but still inside it. A reservation map at 44 is clear of the
// header but not a multiple of 8. A strings offset of 0xfffffff0 plus the block's size wraps to a
// small number in 32 bits, so a check done in that width would pass it.
TEST(Fdt_damage_test, EveryDamageEndsInItsReason) {
  // In the structure block of the good tree the root's begin token is at 0, its padded empty name
  // at 4, the first property's token at 8, its length at 12 and its name offset at 16. Writing at
  // 8 therefore replaces a token, and a block size of 12 ends right after the property token,
  // before its length.
  const Damage cases[] = {
      {"empty", [](Fdt_bytes &b) { b.clear(); }, "devicetree header truncated"},
      {"header cut", [](Fdt_bytes &b) { b.resize(30); }, "devicetree header truncated"},
      {"magic", [](Fdt_bytes &b) { b[0] ^= 1; }, "devicetree magic wrong"},
      {"version 15", [](Fdt_bytes &b) { put_be32(b, fdt::off_version, 15); },
       "devicetree version not readable"},
      {"last compatible version 18", [](Fdt_bytes &b) { put_be32(b, fdt::off_last_comp_version, 18); },
       "devicetree version not readable"},
      {"totalsize beyond the buffer", [](Fdt_bytes &b) { b.resize(b.size() - 1); },
       "devicetree larger than its buffer"},
      {"totalsize below the header", [](Fdt_bytes &b) { put_be32(b, fdt::off_totalsize, 39); },
       "devicetree header truncated"},
      {"structure block beyond totalsize",
       [](Fdt_bytes &b) { put_be32(b, fdt::off_size_struct, uint32_t(b.size())); },
       "devicetree block outside the tree"},
      {"structure offset inside the header", [](Fdt_bytes &b) { put_be32(b, fdt::off_struct, 36); },
       "devicetree block outside the tree"},
      {"strings block beyond totalsize",
       [](Fdt_bytes &b) { put_be32(b, fdt::off_size_strings, uint32_t(b.size() - strings_off(b) + 1)); },
       "devicetree block outside the tree"},
      {"strings offset wraps",
       [](Fdt_bytes &b) { put_be32(b, fdt::off_strings, 0xfffffff0); },
       "devicetree block outside the tree"},
      {"reservation map outside", [](Fdt_bytes &b) { put_be32(b, fdt::off_mem_rsvmap, uint32_t(b.size())); },
       "devicetree block outside the tree"},
      {"reservation map misaligned", [](Fdt_bytes &b) { put_be32(b, fdt::off_mem_rsvmap, 44); },
       "devicetree block misaligned"},
      {"structure block misaligned",
       [](Fdt_bytes &b) { put_be32(b, fdt::off_size_struct, get_be32(b, fdt::off_size_struct) - 2); },
       "devicetree block misaligned"},
      {"structure block without the root",
       [](Fdt_bytes &b) { put_be32(b, struct_off(b), fdt::nop); },
       "devicetree does not begin with its root node"},
      {"structure block ends inside the first property",
       [](Fdt_bytes &b) { put_be32(b, fdt::off_size_struct, 12); },
       "devicetree structure block ends inside a token"},
      {"property length beyond the block",
       [](Fdt_bytes &b) { put_be32(b, struct_off(b) + 12, 0x7fffffff); },
       "devicetree property larger than its block"},
      {"property name offset beyond the strings",
       [](Fdt_bytes &b) { put_be32(b, struct_off(b) + 16, 0x10000); },
       "devicetree property name outside the strings block"},
      {"last property name not terminated in the strings block",
       [](Fdt_bytes &b) {
         // Cuts just the terminating zero of the last string. That name's offset is still inside
         // the block, so checking the offset alone would let a read of the name run on past the
         // end.
         put_be32(b, fdt::off_size_strings, get_be32(b, fdt::off_size_strings) - 1);
       },
       "devicetree property name outside the strings block"},
      {"unknown token",
       [](Fdt_bytes &b) { put_be32(b, struct_off(b) + 8, 7); }, "devicetree token unknown"},
  };
  // A tree whose root's first token is a property, and whose last string is
  // the name of a property of the node the finder reads last.
  Fdt_bytes good = Fdt_builder()
                       .begin("")
                       .cells("#address-cells", {1})
                       .cells("#size-cells", {1})
                       .begin("uart@9000000")
                       .str("compatible", "arm,pl011")
                       .cells("reg", {0x09000000, 0x1000})
                       .cells("current-speed", {115200})
                       .end()
                       .end()
                       .build();
  {
    // The undamaged tree has to pass first, or a false below would prove nothing. The baud rate
    // shows that the finder got as far as current-speed, the property whose name is last in the
    // strings block.
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(find_console(good, &d, &why)) << why;
    EXPECT_EQ(d.baud, 115200u);
  }
  for (const Damage &c : cases) {
    // Each row damages a fresh copy, so its reason comes from one fault alone.
    Fdt_bytes b = good;
    c.apply(b);
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(find_console(b, &d, &why)) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

TEST(Fdt_damage_test, BrokenStructure) {
  // Built trees that are wrong in their structure rather than their header.
  Fdt_bytes unclosed = Fdt_builder().begin("").begin("a").str("compatible", "x").build();
  Fdt_bytes deep;
  {
    Fdt_builder b;
    b.begin("");
    // One node more than max_depth below the root, so the bound is passed before the UART inside
    // is met.
    for (unsigned i = 0; i < Fdt::max_depth + 1; ++i) b.begin("n");
    b.begin("uart").str("compatible", "arm,pl011").cells("reg", {0, 0x1000, 0x100}).end();
    for (unsigned i = 0; i < Fdt::max_depth + 1; ++i) b.end();
    deep = b.end().build();
  }
  // Five address cells and the default single size cell fit the six cells of reg exactly. The
  // property's length gives no reason to refuse it, so the count itself has to be caught.
  Fdt_bytes cells5 = Fdt_builder().begin("").cells("#address-cells", {5}).begin("uart")
                         .str("compatible", "arm,pl011").cells("reg", {0, 0, 0, 0, 1, 2}).end().end().build();
  // Its structure block is the begin token, four bytes of empty name and FDT_END, 12 bytes in all.
  // Overwriting bytes 4 to 11 leaves no zero before the end of the block, so a search for the
  // terminator has to stop at the block's size.
  Fdt_bytes name_unterminated = Fdt_builder().begin("").build();
  // The root's name runs into FDT_END and to the end of the block.
  for (size_t i = struct_off(name_unterminated) + 4; i < struct_off(name_unterminated) + 12; ++i)
    name_unterminated[i] = 'x';
  const struct {
    const char *what;
    Fdt_bytes tree;
    const char *why;
  } cases[] = {
      {"node not closed", unclosed, "devicetree node not closed"},
      {"nested deeper than the bound", deep, "devicetree nested too deeply"},
      {"#address-cells 5", cells5, "devicetree cell count above 4"},
      {"node name not terminated", name_unterminated, "devicetree node name not terminated"},
  };
  for (const auto &c : cases) {
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(find_console(c.tree, &d, &why)) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

TEST(Fdt_damage_test, AtTheDepthBoundTheTreeIsRead) {
  Fdt_builder b;
  b.begin("");
  // An empty ranges passes addresses through unchanged, so 0x1000 arrives at the root as it is;
  // without the property the UART would have no reachable address. These nodes and the UART make
  // exactly max_depth levels below the root, which must still be read.
  for (unsigned i = 0; i < Fdt::max_depth - 1; ++i) b.begin("n").prop("ranges", {});
  b.begin("uart").str("compatible", "arm,pl011").cells("reg", {0, 0x1000, 0, 0x100}).end();
  for (unsigned i = 0; i < Fdt::max_depth - 1; ++i) b.end();
  Uart_desc d;
  const char *why = nullptr;
  ASSERT_TRUE(find_console(b.end().build(), &d, &why)) << why;
  EXPECT_EQ(d.base, 0x1000u);
}

TEST(Fdt_reader_test, PathsNamesAndProperties) {
  Fdt_bytes blob = virt_tree("serial0:115200n8");
  Exact e(blob);
  Fdt t;
  ASSERT_TRUE(t.open(e.bytes.get(), e.size));
  Fdt_node n;
  ASSERT_TRUE(t.find_path("/pl011", &n));  // without the unit address
  EXPECT_STREQ(t.name(n), "pl011@9000000");
  // A name without a leading slash is an alias, which /aliases turns into the full path.
  EXPECT_TRUE(t.find_path("serial0", &n));
  EXPECT_STREQ(t.name(n), "pl011@9000000");
  // A unit address, when given, has to match, and the short form has to be the whole name up to
  // the @, so /pl01 finds nothing.
  EXPECT_FALSE(t.find_path("/pl011@9000001", &n));
  EXPECT_FALSE(t.find_path("/pl01", &n));
  EXPECT_TRUE(t.find_path("/", &n));
  EXPECT_STREQ(t.name(n), "");
  ASSERT_TRUE(t.find_path("/pl011@9000000", &n));
  EXPECT_TRUE(t.is_compatible(n, "arm,primecell"));
  // compatible is a list whose strings are compared whole; the start of arm,primecell is not
  // enough.
  EXPECT_FALSE(t.is_compatible(n, "arm,prime"));
  EXPECT_TRUE(t.is_enabled(n));
  uint64_t a, s;
  // With two address and two size cells at the root, the four cells of reg make one entry. Index 0
  // is 0x09000000 with size 0x1000, and index 1 is past the end.
  ASSERT_TRUE(t.reg(n, 0, &a, &s));
  EXPECT_EQ(a, 0x09000000u);
  EXPECT_EQ(s, 0x1000u);
  EXPECT_FALSE(t.reg(n, 1, &a, &s));
  const char *str;
  EXPECT_FALSE(t.string_property(n, "clock-names", &str)) << "a list is not one string";
  ASSERT_TRUE(t.find_path("/intc", &n));
  // Eight cells make two entries here, the second at 0x08010000.
  EXPECT_TRUE(t.reg(n, 1, &a, &s));
  EXPECT_EQ(a, 0x08010000u);
  Fdt_node child;
  EXPECT_FALSE(t.first_child(n, &child));
  // All the misses above were plain answers of false. error() has to stay null for them, so that a
  // caller can tell an absent node or property from a damaged tree.
  EXPECT_EQ(t.error(), nullptr);
}

TEST(Fdt_reader_test, StatusCellsAndChildren) {
  // The nop between a and b has to be skipped without ending the walk over the children, and e has
  // no status at all.
  Fdt_bytes blob = Fdt_builder()
                       .begin("")
                       .begin("a").str("status", "okay").end()
                       .nop()
                       .begin("b").str("status", "ok").end()
                       .begin("c").str("status", "disabled").end()
                       .begin("d").prop("status", {'o', 'k'}).end()  // not terminated
                       .begin("e").cells("#address-cells", {4}).cells("#size-cells", {0}).end()
                       .end()
                       .build();
  Exact e(blob);
  Fdt t;
  ASSERT_TRUE(t.open(e.bytes.get(), e.size));
  std::vector<std::string> names;
  std::vector<bool> enabled;
  Fdt_node n;
  // n is both the node to go on from and the place for the result, so next_sibling has to cope
  // with the two being the same.
  for (bool more = t.first_child(t.root(), &n); more; more = t.next_sibling(n, &n)) {
    names.push_back(t.name(n));
    enabled.push_back(t.is_enabled(n));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Both okay and ok count as enabled, and so does a node without status. The unterminated value
  // of d does not, although its bytes spell ok.
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false, true}));
  unsigned ac, sc;
  ASSERT_TRUE(t.find_path("/e", &n));
  // Four address cells and zero size cells are the ends of what is accepted; BrokenStructure has
  // five refused.
  EXPECT_TRUE(t.address_cells(n, &ac) && t.size_cells(n, &sc));
  EXPECT_EQ(ac, 4u);
  EXPECT_EQ(sc, 0u);
  EXPECT_TRUE(t.address_cells(t.root(), &ac) && t.size_cells(t.root(), &sc));
  EXPECT_EQ(ac, 2u) << "the default";
  EXPECT_EQ(sc, 1u) << "the default";
  EXPECT_EQ(t.error(), nullptr);
}

TEST(Fdt_psci_test, TheNodeWhereTheBindingAllowsIt) {
  // Puts a node of the given name below /firmware, leaving out compatible or method when the
  // argument is empty or null. The method in /cpus is a decoy: a search that took the first method
  // in the tree would answer smc where hvc or nothing is expected.
  auto tree = [](const char *name, std::initializer_list<std::string> compatible, const char *method) {
    Fdt_builder b;
    b.begin("").begin("cpus").str("method", "smc").end().begin("firmware").begin(name);
    if (compatible.size()) b.strs("compatible", compatible);
    if (method) b.str("method", method);
    return b.end().end().end().build();
  };
  Fdt_bytes at_root = Fdt_builder().begin("").begin("psci@0").str("method", "smc").end().end().build();
  // Directly below the root the name psci is enough, with or without a unit address. Below
  // /firmware the name does not count and compatible decides, by exact match, so arm,psci-2.0 is
  // not taken for a known binding. A node that matches but has no method gives null.
  const struct {
    const char *what;
    Fdt_bytes tree;
    const char *method;
  } cases[] = {
      {"/psci with a unit address", at_root, "smc"},
      {"virt's /psci", virt_tree(""), "hvc"},
      {"below /firmware, arm,psci", tree("psci", {"arm,psci"}, "hvc"), "hvc"},
      {"any name, arm,psci-0.2", tree("power", {"vendor,x", "arm,psci-0.2"}, "smc"), "smc"},
      {"any name, arm,psci-1.0", tree("power", {"arm,psci-1.0"}, "hvc"), "hvc"},
      {"compatible without method", tree("power", {"arm,psci-1.0"}, nullptr), nullptr},
      {"method without compatible below the root", tree("psci", {}, "hvc"), nullptr},
      {"another binding", tree("power", {"arm,psci-2.0"}, "hvc"), nullptr},
  };
  for (const auto &c : cases) {
    Exact e(c.tree);
    const char *m = fdt_psci_method(e.bytes.get(), e.size);
    if (c.method) EXPECT_STREQ(m, c.method) << c.what;
    else EXPECT_EQ(m, nullptr) << c.what;
  }
  // No tree at all gives null too; with a size of 0 the pointer must not be read.
  EXPECT_EQ(fdt_psci_method(nullptr, 0), nullptr);
}

}  // namespace

namespace {

Fdt_bytes read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  Fdt_bytes b;
  // A file that cannot be opened gives an empty vector, so a caller has to check for that, or the
  // missing file would look like a damaged tree.
  if (!f) return b;
  // c is an int so that a byte of 0xff stays different from EOF.
  for (int c; (c = fgetc(f)) != EOF;) b.push_back(uint8_t(c));
  fclose(f);
  return b;
}

// The trees QEMU's virt machine makes (fuzz/seeds/make_fdt_seeds.py dumped
// them): its PL011 console and its PSCI node.
TEST(Fdt_qemu_test, VirtTreesName) {
  for (const char *name : {"virt-gicv2", "virt-gicv3", "virt-smp2", "virt-el2-gicv3"}) {
    SCOPED_TRACE(name);
    Fdt_bytes tree = read_file(std::string(Q9_SOURCE_DIR "/fuzz/seeds/fdt/") + name + ".dtb");
    ASSERT_FALSE(tree.empty());
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(find_console(tree, &d, &why)) << why;
    // These are the values virt_tree gives when no speed is named, which ties the tree written by
    // hand above to the ones QEMU makes.
    expect_uart(d, Uart_desc::Kind::Pl011, 0x09000000, 0, 4, 0, 24000000, 33);
    // find_console has already freed its own copy, so the PSCI lookup needs another of exact size.
    Exact e(tree);
    const char *method = fdt_psci_method(e.bytes.get(), e.size);
    ASSERT_NE(method, nullptr);
    // With EL2 offered, QEMU's firmware interface is the secure monitor's.
    EXPECT_STREQ(method, strstr(name, "el2") ? "smc" : "hvc");
  }
}

}  // namespace
