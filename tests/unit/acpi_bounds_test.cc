// The ACPI readers at their bounds: the root pointer's length at its least
// and its most and one byte beyond each, a table of its header alone and
// one byte shorter, of the most bytes a table may have and one more, the
// bytes behind the root table's last entry, the last root table entry read and the one behind it,
// the SPCR's interrupt at the first PPI and the last SPI and one beyond.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/acpi_tables.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "support/fdt_builder.h"

namespace {

std::string text(const char *why) { return why ? why : "(none)"; }

// The root pointer's length field set and its extended checksum made again
// over that many bytes, which the memory holds.
void set_rsdp_length(Acpi_fixture &mem, uint64_t rsdp, uint32_t length) {
  unsigned char *r = mem.at(rsdp);
  le_write32(r + acpi::rsdp_off_length, length);
  r[acpi::rsdp_off_ext_checksum] = 0;
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + r[i]);
  r[acpi::rsdp_off_ext_checksum] = uint8_t(-sum);
}

TEST(Acpi_bounds, TheRootPointersLengthFromItsLeastToItsMost) {
  struct Case {
    uint32_t length;
    bool opened;
  } cases[] = {
      {acpi::rsdp_v2_size, true},
      {acpi::rsdp_v2_size - 1, false},
      {Acpi_tables::max_rsdp_size, true},
      {Acpi_tables::max_rsdp_size + 1, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.length);
    Acpi_fixture mem;
    uint64_t xsdt = mem.xsdt({});
    uint64_t rsdp = mem.rsdp(xsdt);
    mem.place(Fdt_bytes(Acpi_tables::max_rsdp_size + 16));  // the bytes a long pointer covers
    set_rsdp_length(mem, rsdp, c.length);
    Acpi_tables t;
    EXPECT_EQ(t.open(rsdp, mem.memory_map()), c.opened);
    EXPECT_EQ(text(t.error()), c.opened ? "(none)" : "ACPI root pointer length wrong");
  }
}

TEST(Acpi_bounds, ATableMayBeItsHeaderAloneButNoShorter) {
  struct Case {
    uint32_t length;
    bool found;
  } cases[] = {{acpi::table_header_size, true},
                 {acpi::table_header_size - 1, false},
                 {Acpi_tables::max_table_size, true},
                 {Acpi_tables::max_table_size + 1, false}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.length);
    Acpi_fixture mem;
    uint64_t table = mem.table("Q9TB", Fdt_bytes(c.length > 64 ? c.length - acpi::table_header_size : 0));
    le_write32(mem.at(table) + acpi::table_off_length, c.length);
    mem.checksum(table);
    Acpi_tables t;
    ASSERT_TRUE(t.open(mem.rsdp(mem.xsdt({table})), mem.memory_map())) << t.error();
    uint32_t length = 0;
    EXPECT_EQ(t.find("Q9TB", &length) != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(text(t.error()), "ACPI table length wrong");
    }
  }
  // A root table of its header alone lists nothing.
  Acpi_fixture mem;
  Acpi_tables t;
  ASSERT_TRUE(t.open(mem.rsdp(mem.xsdt({})), mem.memory_map())) << t.error();
  uint32_t length;
  EXPECT_EQ(t.find("Q9TB", &length), nullptr);
}

TEST(Acpi_bounds, RootTableEntriesAreReadUpToTheBound) {
  struct Case {
    unsigned at;  // the entry that names the table looked for
    bool found;
  } cases[] = {{Acpi_tables::max_entries - 1, true}, {Acpi_tables::max_entries, false}, {0, true}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.at);
    Acpi_fixture mem;
    uint64_t other = mem.table("APIC", Fdt_bytes(8));
    uint64_t wanted = mem.table("Q9TB", Fdt_bytes(4));
    Fdt_bytes entries(8 * (Acpi_tables::max_entries + 1));
    for (unsigned i = 0; i <= Acpi_tables::max_entries; ++i)
      le_write64(&entries[8 * i], i == c.at ? wanted : other);
    Acpi_tables t;
    ASSERT_TRUE(t.open(mem.rsdp(mem.table(acpi::xsdt_signature, entries)), mem.memory_map())) << t.error();
    uint32_t length;
    EXPECT_EQ(t.find("Q9TB", &length) != nullptr, c.found);
  }
}

TEST(Acpi_bounds, TheBytesBehindTheRootTableAreNoEntry) {
  Acpi_fixture mem;
  uint64_t other = mem.table("APIC", Fdt_bytes(8));
  uint64_t wanted = mem.table("Q9TB", Fdt_bytes(4));
  uint64_t xsdt = mem.xsdt({other});
  mem.place(Fdt_bytes(16));
  // What follows the root table's one entry reads as the address of the table.
  le_write64(mem.at(xsdt) + acpi::table_header_size + 8, wanted);
  Acpi_tables t;
  ASSERT_TRUE(t.open(mem.rsdp(xsdt), mem.memory_map())) << t.error();
  uint32_t length;
  EXPECT_EQ(t.find("Q9TB", &length), nullptr);
  EXPECT_NE(t.find("APIC", &length), nullptr);
}

TEST(Acpi_bounds, TheConsolesInterruptFromTheFirstPpiToTheLastSpi) {
  struct Case {
    uint32_t gsiv;
    uint32_t irq;  // 0: none
  } cases[] = {
      {gic::ppi_base, gic::ppi_base},
      {gic::ppi_base - 1, 0},
      {gic::spi_base + gic::spi_count - 1, gic::spi_base + gic::spi_count - 1},
      {gic::spi_base + gic::spi_count, 0},
      {33, 33},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.gsiv);
    Acpi_fixture mem;
    Spcr_fields f;
    f.gsiv = c.gsiv;
    uint64_t spcr = mem.table(acpi::spcr_signature, spcr_body(f), 2);
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(acpi_find_console(mem.rsdp(mem.xsdt({spcr})), mem.memory_map(), &d, &why)) << why;
    EXPECT_EQ(d.irq, c.irq);
  }
}

}  // namespace
