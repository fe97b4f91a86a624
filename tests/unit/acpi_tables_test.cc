// The ACPI readers over simulated physical memory: the root pointer, the
// root table, the table lookup with its checks, and the SPCR console for
// each interface type, with a table of damaged tables.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/bootstrap/server/src/acpi_tables.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "support/fdt_builder.h"

namespace {

// Memory as edk2 leaves it on virt, in the parts read: root pointer, XSDT
// listing a FADT and the SPCR (and a table of another kind before them).
struct Tables {
  // The tables are placed from the leaves up, since the root table holds their addresses and the
  // root pointer holds the root table's. The SPCR is the third entry, so its address lies at
  // offset 36 + 16 of the XSDT, which the cases below overwrite.
  explicit Tables(const Spcr_fields &f = {}) {
    apic = mem.table("APIC", Fdt_bytes(8));
    // The body is given without its header, so the whole table comes to 276 bytes, the length the
    // lookup test expects back.
    fadt = mem.table(acpi::fadt_signature, Fdt_bytes(276 - acpi::table_header_size), 6);
    spcr = mem.table(acpi::spcr_signature, spcr_body(f), 2);
    xsdt = mem.xsdt({apic, fadt, spcr});
    rsdp = mem.rsdp(xsdt);
  }
  bool console(Uart_desc *d, const char **why) {
    return acpi_find_console(rsdp, mem.memory_map(), d, why);
  }
  Acpi_fixture mem;
  uint64_t apic, fadt, spcr, xsdt, rsdp;
};

// Usable only for consoles described by an SPCR of revision 2, since a clock of 0 is demanded
// whatever the case.
void expect_uart(const Uart_desc &d, Uart_desc::Kind kind, uint64_t base, uint8_t shift,
                 uint8_t width, uint32_t baud, uint32_t irq) {
  EXPECT_EQ(int(d.kind), int(kind));
  EXPECT_EQ(d.base, base);
  EXPECT_EQ(d.reg_shift, shift);
  EXPECT_EQ(d.io_width, width);
  EXPECT_EQ(d.baud, baud);
  EXPECT_EQ(d.clock, 0u) << "SPCR of revision 2 gives no clock";
  EXPECT_EQ(d.irq, irq);
}

TEST(Acpi_console_test, EachInterfaceType) {
  const struct {
    const char *what;
    // In order: interface type, address space, register bit width, access size code, address,
    // interrupt type, GSIV and baud code.
    Spcr_fields f;
    Uart_desc::Kind kind;
    // For a 16550 the shift comes from the bit width and the access width from the size code: 32
    // bits are 4 bytes, so shift 2, and code 3 means 1 << (3 - 1) = 4 bytes. Code 0 leaves the
    // access to the bit width, so 16 bits give shift 1 and width 2. The PL011 and SBSA kinds are
    // expected with shift 0 and width 4.
    uint8_t shift, width;
    // A 0 stands for not given: baud codes 0 and 5 yield no rate, and a missing GIC interrupt type
    // or a GSIV of 1020 yields no interrupt. None of these makes the console fail.
    uint32_t baud, irq;
  } cases[] = {
      {"PL011 as edk2 describes virt's", {}, Uart_desc::Kind::Pl011, 0, 4, 115200, 33},
      {"SBSA generic UART, rate as is", {0x0e, 0, 32, 3, 0x2a400000, 0x08, 40, 0},
       Uart_desc::Kind::Sbsa, 0, 4, 0, 40},
      {"SBSA 32-bit UART (the older type), 9600", {0x0d, 0, 32, 3, 0x2a400000, 0x08, 40, 3},
       Uart_desc::Kind::Sbsa, 0, 4, 9600, 40},
      {"16550, byte registers, 19200", {0x00, 0, 8, 1, 0xfedc9000, 0x08, 64, 4},
       Uart_desc::Kind::Ns16550, 0, 1, 19200, 64},
      {"16550 by GAS: dword registers, 57600", {0x12, 0, 32, 3, 0x12340000, 0x08, 100, 6},
       Uart_desc::Kind::Ns16550, 2, 4, 57600, 100},
      {"16550 by GAS: byte access to dword-spaced registers", {0x12, 0, 32, 1, 0x12340000, 0x08, 100, 7},
       Uart_desc::Kind::Ns16550, 2, 1, 115200, 100},
      {"16550 by GAS: access size undefined, from the bit width", {0x12, 0, 16, 0, 0x1000, 0, 0, 7},
       Uart_desc::Kind::Ns16550, 1, 2, 115200, 0},
      {"no GIC interrupt", {0x03, 0, 32, 3, 0x9000000, 0x00, 33, 7}, Uart_desc::Kind::Pl011, 0, 4,
       115200, 0},
      {"GSIV beyond the GIC's IDs", {0x03, 0, 32, 3, 0x9000000, 0x08, 1020, 7},
       Uart_desc::Kind::Pl011, 0, 4, 115200, 0},
      {"a baud code the table does not define", {0x03, 0, 32, 3, 0x9000000, 0x08, 33, 5},
       Uart_desc::Kind::Pl011, 0, 4, 0, 33},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Tables t(c.f);
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(t.console(&d, &why)) << why;
    // The expected base is the address put into the table, so it has to come through unchanged.
    expect_uart(d, c.kind, c.f.address, c.shift, c.width, c.baud, c.irq);
  }
}

TEST(Acpi_console_test, ARevisionZeroRootPointerUsesTheRsdt) {
  Acpi_fixture mem;
  uint64_t spcr = mem.table(acpi::spcr_signature, spcr_body({}), 2);
  // RSDT entries are 32 bits wide, so the narrowed address is right only while the fixture's
  // memory lies below 4 GiB.
  uint64_t rsdt = mem.rsdt({uint32_t(spcr)});
  uint64_t rsdp = mem.rsdp(0, uint32_t(rsdt), 0);
  Uart_desc d;
  const char *why = nullptr;
  ASSERT_TRUE(acpi_find_console(rsdp, mem.memory_map(), &d, &why)) << why;
  // The address is the one a default Spcr_fields carries, which shows that the SPCR was reached
  // through the RSDT.
  EXPECT_EQ(d.base, 0x09000000u);
}

TEST(Acpi_console_test, ARevisionTwoRootPointerWithoutAnXsdtFallsBackToTheRsdt) {
  Acpi_fixture mem;
  uint64_t spcr = mem.table(acpi::spcr_signature, spcr_body({}), 2);
  uint64_t rsdt = mem.rsdt({uint32_t(spcr)});
  Uart_desc d;
  const char *why = nullptr;
  ASSERT_TRUE(acpi_find_console(mem.rsdp(0, uint32_t(rsdt), 2), mem.memory_map(), &d, &why)) << why;
  EXPECT_EQ(d.base, 0x09000000u);
  // With both root addresses 0 there is nothing to fall back to, whichever revision the pointer
  // claims.
  for (uint8_t revision : {uint8_t(0), uint8_t(2)}) {
    EXPECT_FALSE(acpi_find_console(mem.rsdp(0, 0, revision), mem.memory_map(), &d, &why)) << int(revision);
    EXPECT_STREQ(why, "ACPI root pointer names no root table");
  }
}

// The fixture's memory, with every request recorded.
struct Recorded_memory {
  // The request is noted before it is passed on, so those the inner memory refuses are recorded
  // too. The inner map gets its own context, not this object.
  static const unsigned char *map(uint64_t address, uint64_t size, void *context) {
    auto self = static_cast<Recorded_memory *>(context);
    self->asked.push_back({address, size});
    return self->inner.map(address, size, self->inner.context);
  }
  // The returned value points back to this object, which therefore must stay alive and in place
  // while a reader uses it.
  Acpi_memory memory() { return {map, this}; }
  Acpi_memory inner;
  std::vector<std::pair<uint64_t, uint64_t>> asked;
};

TEST(Acpi_tables_test, NoRequestRunsPastTheTopOfTheAddressSpace) {
  // A root pointer, a root table and a table each near the top: their
  // headers, or the length they give, would wrap to address 0.
  const uint64_t near_top[] = {0xffffffffffffffecull, 0xfffffffffffffff0ull, 0xffffffffffffff00ull};
  // The addresses leave 20, 16 and 256 bytes below the top. At the first a 20-byte read still ends
  // on the last byte, while a 36-byte table header would wrap.
  for (uint64_t at : near_top) {
    SCOPED_TRACE(at);
    Tables t;
    // This is the third XSDT entry, the SPCR's: 36 bytes of header and two entries of 8 bytes come
    // before it.
    le_write64(t.mem.at(t.xsdt) + 36 + 16, at);
    // Without a new checksum the root table itself would be refused and the planted address never
    // followed.
    t.mem.checksum(t.xsdt);
    Recorded_memory rec{t.mem.memory_map(), {}};
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(acpi_find_console(t.rsdp, rec.memory(), &d, &why));
    // The same address now serves as the root pointer itself, so the first read of all is tried
    // near the top.
    EXPECT_FALSE(acpi_find_console(at, rec.memory(), &d, &why));
    EXPECT_STREQ(why, "ACPI root pointer not readable");
    for (auto const &a : rec.asked) {
      uint64_t last;
      // The sum is taken to the last byte, not one past it, so a request ending exactly at the top
      // passes. A request of size 0 would turn into the largest 64-bit number here and fail at
      // these addresses.
      EXPECT_FALSE(__builtin_add_overflow(a.first, a.second - 1, &last))
          << std::hex << a.first << " + " << a.second;
    }
  }
}

// The top 1 KiB of the address space as a memory that hands out whatever
// it is asked for from there, as a careless mapping would; every request
// that runs past the top is counted.
struct Top_of_memory {
  static constexpr uint64_t base = 0xfffffffffffffc00ull;
  // The size is not checked against the buffer, so nothing here stops a reader that asks for too
  // much; refusing the length is left to the code under test. The address needs no upper check, as
  // base + 0x3ff is already the highest one there is.
  static const unsigned char *map(uint64_t address, uint64_t size, void *context) {
    auto self = static_cast<Top_of_memory *>(context);
    uint64_t last;
    // A size of 0 is left out because size - 1 would wrap and be counted by mistake.
    if (size && __builtin_add_overflow(address, size - 1, &last)) ++self->wrapping;
    return address >= base ? self->bytes + (address - base) : nullptr;
  }
  Acpi_memory memory() { return {map, this}; }
  unsigned char bytes[0x400] = {};
  unsigned wrapping = 0;
};

TEST(Acpi_tables_test, ATableWhoseLengthRunsPastTheTopIsNotRead) {
  Top_of_memory top;
  // The XSDT starts 0x100 bytes below the top, at offset 0x300 of the buffer, so 0x100 is the
  // greatest length that fits.
  const uint64_t rsdp = Top_of_memory::base, xsdt = 0xffffffffffffff00ull;
  unsigned char *r = top.bytes, *x = top.bytes + (xsdt - Top_of_memory::base);
  memcpy(r, acpi::rsdp_signature, 8);
  r[acpi::rsdp_off_revision] = 2;
  le_write32(r + acpi::rsdp_off_length, acpi::rsdp_v2_size);
  le_write64(r + acpi::rsdp_off_xsdt, xsdt);
  // The field is cleared before summing so that an old value does not count. A sum of 0xf4, for
  // example, stores 0x0c, and the n bytes then add up to 0 modulo 256.
  auto sum_to_zero = [](unsigned char *p, unsigned n, unsigned field) {
    uint8_t sum = 0;
    p[field] = 0;
    for (unsigned i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
    p[field] = uint8_t(-sum);
  };
  // The order matters: this checksum lies within the bytes the extended one covers, so it must be
  // final before the second sum is made.
  sum_to_zero(r, acpi::rsdp_v1_size, acpi::rsdp_off_checksum);
  sum_to_zero(r, acpi::rsdp_v2_size, acpi::rsdp_off_ext_checksum);
  // The XSDT's own checksum stays 0 on purpose. With length 0x100 its bytes add up to 0x144, which
  // is not 0 modulo 256, so the checksum error shows that the length was accepted and the table
  // summed.
  memcpy(x, acpi::xsdt_signature, 4);
  const struct {
    uint32_t length;
    const char *why;
  } cases[] = {
      {0x100, "ACPI table checksum wrong"},           // ends at the last byte: read
      {0x101, "ACPI table longer than its memory"},   // one byte past it: not asked for
      {0x200, "ACPI table longer than its memory"},
  };
  for (const auto &c : cases) {
    le_write32(x + acpi::table_off_length, c.length);
    top.wrapping = 0;
    Acpi_tables tables;
    EXPECT_FALSE(tables.open(rsdp, top.memory())) << c.length;
    EXPECT_STREQ(tables.error(), c.why) << c.length;
    EXPECT_EQ(top.wrapping, 0u) << c.length;
  }
}

// The length counts the header, so it must be at least the header's size. The body is cut or
// filled up with zeros to match.
Fdt_bytes spcr_of_length(const Spcr_fields &f, size_t length) {
  Fdt_bytes body = spcr_body(f);
  body.resize(length - acpi::table_header_size, 0);
  return body;
}

TEST(Acpi_console_test, RevisionsThreeAndFourGiveTheClockAndThePreciseRate) {
  const struct {
    const char *what;
    uint8_t revision;
    size_t length;
    uint32_t clock, precise;  // at offsets 76 and 80
    bool ok;
    // Not looked at when ok is false.
    uint32_t want_clock, want_baud;
  } cases[] = {
      {"revision 2: offset 76 is reserved", 2, 80, 24000000, 0, true, 0, 115200},
      {"revision 3: the clock", 3, 80, 24000000, 0, true, 24000000, 115200},
      {"revision 3, clock 0: not given", 3, 80, 0, 0, true, 0, 115200},
      {"revision 3 reads nothing at offset 80", 3, 84, 0, 3000000, true, 0, 115200},
      {"revision 4: the precise rate in place of the code", 4, 88, 48000000, 1500000, true,
       48000000, 1500000},
      {"revision 4, precise rate 0: the code's", 4, 88, 48000000, 0, true, 48000000, 115200},
      {"revision 4 ending right after the precise rate", 4, 84, 0, 921600, true, 0, 921600},
      {"revision 4 one byte short of the precise rate", 4, 83, 0, 921600, false, 0, 0},
      {"revision 4 without it", 4, 80, 0, 0, false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Acpi_fixture mem;
    // Built with at least 84 bytes so that both 4-byte writes, at offsets 76 and 80, stay inside
    // the body; the cut to the case's real length follows. For length 83 this leaves just three
    // bytes of the precise rate.
    Fdt_bytes body = spcr_of_length({}, std::max<size_t>(c.length, 84));
    // The offsets count from the start of the table but the body begins behind the header, so
    // offset 76 is body byte 40.
    le_write32(&body[acpi::spcr_off_uart_clock - acpi::table_header_size], c.clock);
    le_write32(&body[acpi::spcr_off_precise_baud - acpi::table_header_size], c.precise);
    body.resize(c.length - acpi::table_header_size);
    uint64_t spcr = mem.table(acpi::spcr_signature, body, c.revision);
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_EQ(acpi_find_console(mem.rsdp(mem.xsdt({spcr})), mem.memory_map(), &d, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_STREQ(why, "ACPI SPCR shorter than its revision's fields");
      continue;
    }
    EXPECT_EQ(d.clock, c.want_clock);
    EXPECT_EQ(d.baud, c.want_baud);
  }
}

TEST(Acpi_console_test, ADamagedTableWithTheSignatureGivesWayToAGoodOne) {
  Acpi_fixture mem;
  uint64_t bad = mem.table(acpi::spcr_signature, spcr_body({0x03, 0, 32, 3, 0x1000, 0, 0, 0}), 2);
  // One flipped header bit with the checksum left as it was makes the table fail its sum while its
  // signature still matches.
  mem.at(bad)[20] ^= 1;
  uint64_t good = mem.table(acpi::spcr_signature, spcr_body({}), 2);
  // The entry of address 0 and the damaged table both come before the good one, and neither may
  // end the search. The bad table names 0x1000, so the base found tells which of the two was used.
  uint64_t rsdp = mem.rsdp(mem.xsdt({0, bad, good}));
  Uart_desc d;
  const char *why = nullptr;
  ASSERT_TRUE(acpi_find_console(rsdp, mem.memory_map(), &d, &why)) << why;
  EXPECT_EQ(d.base, 0x09000000u);
}

struct Damage {
  const char *what;
  // Gets freshly built tables. Unless the checksum is the damage meant, it has to be made again
  // after the change, or the checksum error would hide the reason looked for.
  std::function<void(Tables &)> apply;
  const char *why;
};

// The length is written first because it is itself among the bytes the checksum covers.
void set_length(Tables &t, uint64_t table, uint32_t length) {
  le_write32(t.mem.at(table) + acpi::table_off_length, length);
  t.mem.checksum(table);
}

void set_rsdp_checksums(Tables &t) { t.mem.rsdp_checksums(t.rsdp); }

TEST(Acpi_damage_test, EveryDamageEndsInItsReason) {
  const Damage cases[] = {
      {"root pointer signature", [](Tables &t) { t.mem.at(t.rsdp)[0] = 'X'; },
       "ACPI root pointer signature wrong"},
      {"root pointer checksum", [](Tables &t) { t.mem.at(t.rsdp)[acpi::rsdp_off_checksum] ^= 1; },
       "ACPI root pointer checksum wrong"},
      {"root pointer extended checksum",
       [](Tables &t) { t.mem.at(t.rsdp)[acpi::rsdp_off_ext_checksum] ^= 1; },
       "ACPI root pointer checksum wrong"},
      {"root pointer length below 36",
       [](Tables &t) {
         // One byte less than the 36 a revision 2 pointer needs.
         le_write32(t.mem.at(t.rsdp) + acpi::rsdp_off_length, 35);
         set_rsdp_checksums(t);
       },
       "ACPI root pointer length wrong"},
      {"root pointer length beyond memory",
       [](Tables &t) {
         // The length is acceptable in itself, but the root pointer is the last thing Tables
         // places, so 64 bytes from it reach beyond the memory.
         le_write32(t.mem.at(t.rsdp) + acpi::rsdp_off_length, 64);
         set_rsdp_checksums(t);
       },
       "ACPI root pointer not readable"},
      {"XSDT outside memory",
       [](Tables &t) {
         le_write64(t.mem.at(t.rsdp) + acpi::rsdp_off_xsdt, 0x1000);
         set_rsdp_checksums(t);
       },
       "ACPI table not readable"},
      {"XSDT signature", [](Tables &t) { memcpy(t.mem.at(t.xsdt), "RSDT", 4); t.mem.checksum(t.xsdt); },
       "ACPI table signature wrong"},
      {"XSDT checksum", [](Tables &t) { t.mem.at(t.xsdt)[acpi::table_off_checksum] ^= 1; },
       "ACPI table checksum wrong"},
      {"XSDT length beyond the table", [](Tables &t) { set_length(t, t.xsdt, 1000); },
       "ACPI table longer than its memory"},
      {"XSDT length below its header", [](Tables &t) { set_length(t, t.xsdt, 35); },
       "ACPI table length wrong"},
      {"XSDT length beyond any table", [](Tables &t) { set_length(t, t.xsdt, 0xfffffff0); },
       "ACPI table length wrong"},
      {"XSDT cut before the SPCR entry",
       [](Tables &t) { set_length(t, t.xsdt, acpi::table_header_size + 16 + 7); },
       "ACPI tables without SPCR"},
      {"SPCR checksum", [](Tables &t) { t.mem.at(t.spcr)[60] ^= 1; }, "ACPI table checksum wrong"},
      {"SPCR too short", [](Tables &t) { set_length(t, t.spcr, 79); }, "ACPI SPCR table too short"},
      {"SPCR entry beyond memory",
       [](Tables &t) { le_write64(t.mem.at(t.xsdt) + 36 + 16, 0x1000); t.mem.checksum(t.xsdt); },
       "ACPI table not readable"},
      {"SPCR entry whose header would run past the top of the address space",
       [](Tables &t) { le_write64(t.mem.at(t.xsdt) + 36 + 16, 0xfffffffffffffff0); t.mem.checksum(t.xsdt); },
       "ACPI table not readable"},
      {"unsupported interface type (DCC)",
       [](Tables &t) { t.mem.at(t.spcr)[acpi::spcr_off_interface_type] = 0x0f; t.mem.checksum(t.spcr); },
       "ACPI SPCR names an unsupported interface type"},
      {"I/O-space GAS",
       [](Tables &t) {
         // The offset is made of two parts: where the address structure starts in the SPCR, and
         // the field within it.
         t.mem.at(t.spcr)[acpi::spcr_off_base_address + acpi::gas_off_space] = acpi::gas_system_io;
         t.mem.checksum(t.spcr);
       },
       "ACPI SPCR UART not in memory space"},
      {"address 0",
       [](Tables &t) {
         le_write64(t.mem.at(t.spcr) + acpi::spcr_off_base_address + acpi::gas_off_address, 0);
         t.mem.checksum(t.spcr);
       },
       "ACPI SPCR UART at address 0"},
  };
  {
    // The undamaged tables must pass first; otherwise the failures below could come from the
    // fixture and not from the damage.
    Tables good;
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(good.console(&d, &why)) << why;
  }
  for (const Damage &c : cases) {
    // Built anew for each case, so that one damage does not carry over into the next.
    Tables t;
    c.apply(t);
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(t.console(&d, &why)) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
  }
}

TEST(Acpi_damage_test, SixteenFiftyAccessTheTableCannotDescribe) {
  const struct {
    // Access code 4 means 8 bytes, too wide for 32-bit registers, and code 3 means 4 bytes, too
    // wide for 8-bit ones. A width of 24 bits gives no shift, 0 with code 0 leaves nothing to
    // derive the access from, and 0x10 is no access code.
    uint8_t bit_width, access_size;
  } cases[] = {{32, 4}, {64, 3}, {8, 3}, {24, 1}, {0, 0}, {8, 0x10}};
  for (const auto &c : cases) {
    Tables t({0x12, 0, c.bit_width, c.access_size, 0x1000, 0, 0, 7});
    Uart_desc d;
    const char *why = nullptr;
    EXPECT_FALSE(t.console(&d, &why)) << int(c.bit_width) << "/" << int(c.access_size);
    EXPECT_STREQ(why, "ACPI SPCR access width not supported");
  }
}

TEST(Acpi_tables_test, NoRootPointer) {
  Uart_desc d;
  const char *why = nullptr;
  EXPECT_FALSE(acpi_find_console(nullptr, &d, &why));
  EXPECT_STREQ(why, "no ACPI root pointer");
  Acpi_tables t;
  EXPECT_FALSE(t.open(nullptr));
  uint32_t length;
  // A lookup after a failed open has to come back empty, not walk a root table that was never set.
  EXPECT_EQ(t.find(acpi::spcr_signature, &length), nullptr);
}

TEST(Acpi_tables_test, FindChecksEachCandidateAndReportsTheLength) {
  Tables t;
  Acpi_tables tables;
  ASSERT_TRUE(tables.open(t.rsdp, t.mem.memory_map()));
  uint32_t length = 0;
  // The result points into the mapped memory itself and is no copy, so it is compared with the
  // fixture's own address.
  EXPECT_EQ(tables.find("FACP", &length), t.mem.at(t.fadt));
  EXPECT_EQ(length, 276u);
  EXPECT_EQ(tables.find("DSDT", &length), nullptr);
  // A table that is not listed leaves no error, which lets a caller tell an absent table from a
  // damaged one.
  EXPECT_EQ(tables.error(), nullptr);
  // Changed after the open and without a new checksum: the next lookup must sum the table again
  // and not rely on the earlier success.
  t.mem.at(t.fadt)[200] ^= 1;
  EXPECT_EQ(tables.find("FACP", &length), nullptr);
  EXPECT_STREQ(tables.error(), "ACPI table checksum wrong");
}

}  // namespace

namespace {

// The tables edk2 installs on QEMU's virt machine, laid out from
// 0x40000000 with the root pointer first (fuzz/seeds/make_acpi_seeds.py).
struct Edk2_image {
  static constexpr uint64_t base = 0x40000000;
  // A file that cannot be opened leaves the image empty, which the test checks before using it.
  explicit Edk2_image(const char *name) {
    std::string path = std::string(Q9_SOURCE_DIR "/fuzz/seeds/acpi/") + name + ".bin";
    if (FILE *f = fopen(path.c_str(), "rb")) {
      // The character is kept as an int so that a byte of 0xff is not taken for the end of the
      // file.
      for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(uint8_t(c));
      fclose(f);
    }
  }
  static const unsigned char *map(uint64_t address, uint64_t size, void *context) {
    auto self = static_cast<Edk2_image *>(context);
    // The size is compared with the bytes left, not added to the address, so a huge size cannot
    // wrap. The first test keeps the subtraction from going below 0. In an image of 0x1000 bytes,
    // address 0x40000f00 leaves 0x100.
    if (address < base || address - base > self->bytes.size() ||
        size > self->bytes.size() - (address - base))
      return nullptr;
    return self->bytes.data() + (address - base);
  }
  Acpi_memory memory() { return {map, this}; }
  Fdt_bytes bytes;
};

TEST(Acpi_edk2_test, VirtTablesName) {
  for (const char *name : {"edk2-virt", "edk2-virt-gicv3-smp2"}) {
    SCOPED_TRACE(name);
    Edk2_image image(name);
    ASSERT_FALSE(image.bytes.empty());
    Uart_desc d;
    const char *why = nullptr;
    ASSERT_TRUE(acpi_find_console(Edk2_image::base, image.memory(), &d, &why)) << why;
    // QEMU's SPCR says 9600 baud (code 3); its PL011 has no rate at all.
    expect_uart(d, Uart_desc::Kind::Pl011, 0x09000000, 0, 4, 9600, 33);
    Acpi_tables tables;
    uint32_t length = 0;
    ASSERT_TRUE(tables.open(Edk2_image::base, image.memory()));
    const unsigned char *fadt = tables.find(acpi::fadt_signature, &length);
    ASSERT_NE(fadt, nullptr);
    // Compared as a whole, so any further flag set in the field would fail too.
    EXPECT_EQ(le_read16(fadt + acpi::fadt_off_arm_boot_arch),
              acpi::arm_psci_compliant | acpi::arm_psci_use_hvc);
  }
}

}  // namespace
