// The devicetree bindings at their bounds: a device at the first and the
// last bytes of a bus's "ranges" window and one byte outside, the last
// entry of "reg" and the one behind it, the GIC's last SPI and PPI numbers
// and one more, a "clocks" of one cell and one of three bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fdt.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "support/fdt_builder.h"

namespace {

// Owns the bytes beside the reader opened on them, so they stay in place for as long as a test
// reads through fdt. A failed open only shows in ok; tests assert it before any lookup.
struct Opened {
  explicit Opened(Fdt_bytes b) : bytes(std::move(b)) { ok = fdt.open(bytes.data(), bytes.size()); }
  // A path that is not found records a failure but does not end the test: the caller still gets a
  // node, which starts out zeroed.
  Fdt_node at(const char *path) {
    Fdt_node n{};
    EXPECT_TRUE(fdt.find_path(path, &n)) << path;
    return n;
  }
  Fdt_bytes bytes;
  Fdt fdt;
  bool ok = false;
};

// A bus whose children's 0x1000-0x1fff lie at 0x40001000 in the root's
// space; one device on it with one reg entry.
Fdt_bytes bus_with_device(uint32_t address, uint32_t size) {
  // With every cell count at 1, "ranges" is a single triple of child base, parent base and length.
  // Child address 0x1ff0 therefore becomes 0x1ff0 - 0x1000 + 0x40001000 = 0x40001ff0.
  return Fdt_builder()
      .begin("")
      .cells("#address-cells", {1})
      .cells("#size-cells", {1})
      .begin("bus")
      .cells("#address-cells", {1})
      .cells("#size-cells", {1})
      .cells("ranges", {0x1000, 0x40001000, 0x1000})
      .begin("dev")
      .cells("reg", {address, size})
      .end()
      .end()
      .end()
      .build();
}

// Start and end are both held to the window, whose exclusive end is 0x2000: 0x1ff0 + 0x10 just
// reaches it, 0x1ff1 + 0x10 = 0x2001 does not fit. A device that is partly inside is refused as a
// whole, not clipped.
TEST(Fdt_binding_bounds, ADeviceIsTranslatedOnlyWhollyInsideAWindow) {
  struct Case {
    const char *what;
    uint32_t address, size;
    bool translated;
    uint64_t cpu;
  } cases[] = {
      {"at the window's first byte", 0x1000, 0x10, true, 0x40001000},
      {"one byte before it", 0xfff, 0x10, false, 0},
      {"ending on the window's last byte", 0x1ff0, 0x10, true, 0x40001ff0},
      {"one byte past it", 0x1ff1, 0x10, false, 0},
      {"the whole window", 0x1000, 0x1000, true, 0x40001000},
      {"one byte more than the window", 0x1000, 0x1001, false, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    Opened t(bus_with_device(c.address, c.size));
    ASSERT_TRUE(t.ok);
    uint64_t a = 0, s = 0;
    EXPECT_EQ(t.fdt.cpu_address(t.at("/bus/dev"), 0, &a, &s), c.translated);
    // A refused translation promises nothing about the outputs, so they are compared only on
    // success.
    if (c.translated) {
      EXPECT_EQ(a, c.cpu);
      EXPECT_EQ(s, c.size);
    }
  }
}

// An entry takes two cells here, one for the address and one for the size. Index 1 reads cells 2
// and 3; index 2 would need cells 4 and 5, and "reg" ends after cell 4.
TEST(Fdt_binding_bounds, RegEntriesUpToTheLastWholeOne) {
  Opened t(Fdt_builder()
               .begin("")
               .cells("#address-cells", {1})
               .cells("#size-cells", {1})
               .begin("dev")
               .cells("reg", {0x1000, 0x10, 0x2000, 0x20, 0x3000})  // a third entry cut short
               .end()
               .end()
               .build());
  ASSERT_TRUE(t.ok);
  Fdt_node dev = t.at("/dev");
  uint64_t a = 0, s = 0;
  EXPECT_TRUE(t.fdt.reg(dev, 1, &a, &s));
  EXPECT_EQ(a, 0x2000u);
  EXPECT_EQ(s, 0x20u);
  EXPECT_FALSE(t.fdt.reg(dev, 2, &a, &s));
}

// The device has no "interrupt-parent" of its own: it inherits the root's, whose value 1 is the
// phandle of the gic node. That node asks for three cells per interrupt, which is what
// "interrupts" holds.
Fdt_bytes device_with_interrupt(uint32_t type, uint32_t number) {
  return Fdt_builder()
      .begin("")
      .cells("interrupt-parent", {1})
      .begin("gic")
      .cells("phandle", {1})
      .prop("interrupt-controller", {})
      .cells("#interrupt-cells", {3})
      .end()
      .begin("dev")
      .cells("interrupts", {type, number, 4})
      .end()
      .end()
      .build();
}

// Numbers count from 0 within their kind and the kind's base is added, so the last valid one is
// the count minus 1. Without the bound, a number equal to the count would yield an id outside its
// kind's range. Type 2 is neither kind and is refused even with number 0.
TEST(Fdt_binding_bounds, InterruptNumbersUpToTheLastOfTheirKind) {
  struct Case {
    uint32_t type, number;
    bool taken;
    uint32_t id;
  } cases[] = {
      {fdt::gic_spi, gic::spi_count - 1, true, gic::spi_base + gic::spi_count - 1},
      {fdt::gic_spi, gic::spi_count, false, 0},
      {fdt::gic_spi, 0, true, gic::spi_base},
      {fdt::gic_ppi, gic::ppi_count - 1, true, gic::ppi_base + gic::ppi_count - 1},
      {fdt::gic_ppi, gic::ppi_count, false, 0},
      {fdt::gic_ppi, 0, true, gic::ppi_base},
      {2, 0, false, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " number " << c.number);
    Opened t(device_with_interrupt(c.type, c.number));
    ASSERT_TRUE(t.ok);
    uint32_t id = 0;
    EXPECT_EQ(t.fdt.gic_interrupt(t.at("/dev"), &id), c.taken);
    if (c.taken) {
      EXPECT_EQ(id, c.id);
    }
  }
}

// The property is given as raw bytes because a cell list could not be three bytes long. Bytes 0,
// 0, 0, 7 are the big-endian phandle 7 of the clk node. In the two-cell case the lookup still
// succeeds through the first cell.
TEST(Fdt_binding_bounds, AClockOfOneCellIsFollowedAShorterOneIsNot) {
  struct Case {
    const char *what;
    Fdt_bytes clocks;
    bool found;
  } cases[] = {
      {"one cell", {0, 0, 0, 7}, true},
      {"three bytes", {0, 0, 7}, false},
      {"two cells", {0, 0, 0, 7, 0, 0, 0, 1}, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    Opened t(Fdt_builder()
                 .begin("")
                 .begin("clk")
                 .cells("phandle", {7})
                 .str("compatible", "fixed-clock")
                 .cells("clock-frequency", {24000000})
                 .end()
                 .begin("dev")
                 .prop("clocks", c.clocks)
                 .end()
                 .end()
                 .build());
    ASSERT_TRUE(t.ok);
    uint32_t hz = 0;
    EXPECT_EQ(t.fdt.clock_frequency(t.at("/dev"), &hz), c.found);
    if (c.found) {
      EXPECT_EQ(hz, 24000000u);
    }
  }
}

}  // namespace
