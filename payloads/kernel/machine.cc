/*
 * Checks what the loader handed over against itself and against the words of the command line.
 * uart_of turns the options record into a Console_uart, and both the console setup and the UART
 * report go through it, so they agree on kind and base. The RAM check adds up the conventional
 * memory descriptors, and the firmware report follows the platform word first and the module list
 * second. Results go out through say and expect, so console_from_options has to run before the
 * others. Comparisons with a command line word are skipped when that word is absent.
 */
#include "machine.h"

#include <stddef.h>

#include "checks.h"
#include "console.h"
#include "kernel_options_layout.h"
#include "kip_layout.h"
#include "le_bytes.h"
#include "mbi_layout.h"

namespace {

// Handed-over addresses become pointers unchanged, so the memory they name must be reachable at
// the same addresses here.
template <class T> const T *at(uint64_t a) { return reinterpret_cast<const T *>(uintptr_t(a)); }

// Compares up to n bytes and stops at the first difference. A text a that is shorter than n ends
// at its NUL, provided b has no NUL within n.
bool same_text(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// ---- the UART description -------------------------------------------------

bool uart_declared(const unsigned char *record) {
  // Comparing with the whole mask demands all of its bits, should F_uart_valid hold more than one.
  return (le_read32(record + kopts::off_flags) & kopts::F_uart_valid) == kopts::F_uart_valid;
}

// The record's access kind for memory-mapped registers. Where the record
// does not state the UART's model, a kernel knows which one its boards have:
// this one then drives it as a PL011 (QEMU virt's), or as the build says.
constexpr uint8_t access_mmio = 2;
#ifndef STANDIN_MMIO_UART
// The value is pasted behind "Console_uart::" in kind_stated, so a build that overrides it must
// name one of that type's kinds.
#define STANDIN_MMIO_UART pl011
#endif

Console_uart::Kind kind_stated(uint8_t kind) {
  switch (kind) {
  case kopts::Uart_pl011: return Console_uart::pl011;
  case kopts::Uart_sbsa: return Console_uart::sbsa;
  case kopts::Uart_ns16550: return Console_uart::ns16550;
  case kopts::Uart_cadence: return Console_uart::cadence;
  case kopts::Uart_not_stated: return Console_uart::STANDIN_MMIO_UART;
  default: return Console_uart::none;  // a kind this kernel does not know: no output through it
  }
}

// Gives kind none and base 0 for a record that declares no UART and for one whose registers are
// not memory-mapped. In the second case report_uart_description fails its check for a known kind.
Console_uart uart_of(const unsigned char *record) {
  const unsigned char *u = record + kopts::off_uart;
  if (!uart_declared(record) || u[kopts::uart_off_access] != access_mmio) return {Console_uart::none, 0, 0, 0};
  return {kind_stated(u[kopts::uart_off_kind]), uintptr_t(le_read64(u + kopts::uart_off_base)),
          u[kopts::uart_off_shift], u[kopts::uart_off_width]};
}

// These spellings are also the KIND words that check_uart_expected compares with "uart=", so a
// change here changes what the command line must say.
const char *kind_name(Console_uart::Kind k) {
  switch (k) {
  case Console_uart::pl011: return "pl011";
  case Console_uart::sbsa: return "sbsa";
  case Console_uart::ns16550: return "16550";
  case Console_uart::cadence: return "cadence";
  default: return "none";
  }
}

// The kind and width bytes: stated together, a width each kind can take.
// "uart_width=N" expects them stated, with that width.
void check_kind_and_width(const unsigned char *record, const Console_uart &uart) {
  const unsigned char *u = record + kopts::off_uart;
  uint8_t kind = u[kopts::uart_off_kind], width = u[kopts::uart_off_width];
  say("standin:   uart kind %u (%s), width %u\n", kind,
      kind == kopts::Uart_not_stated ? "not stated" : kind_name(uart.kind), width);
  if (!uart_declared(record)) {
    // Both bytes have to be zero here, so leftovers in an undeclared description are noticed.
    expect(kind == 0 && width == 0, "an undeclared UART states no kind or width");
    return;
  }
  expect(kind <= kopts::Uart_cadence, "UART kind known");
  // Both are zero or both are nonzero; a kind with width 0 fails, and so does a width without a
  // kind.
  expect((kind == 0) == (width == 0), "UART kind and width stated together");
  bool wide = uart.kind == Console_uart::pl011 || uart.kind == Console_uart::sbsa || uart.kind == Console_uart::cadence;
  // The test of kind matters: when the record states none, uart.kind is the build's choice and the
  // record's width of 0 must not be judged by it.
  if (kind && wide) expect(width == 4, "a PL011, SBSA or Cadence UART is accessed in 32 bits");
  // The spacing is 1 << shift bytes: shift 2 gives 4 and admits widths 1, 2 and 4, while shift 0
  // admits width 1 alone.
  if (kind && uart.kind == Console_uart::ns16550)
    expect((width == 1 || width == 2 || width == 4) && width <= (1u << uart.shift),
           "a 16550's access width fits its register spacing");
  uint64_t want;
  if (expected_number("uart_width=", &want)) expect(kind != 0 && width == want, "UART kind stated, width as expected (uart_width=)");
}

// "uart=KIND@BASE" or "uart=none".
void check_uart_expected(const Console_uart &u) {
  const char *want = find_word("uart=");
  if (!want) return;
  const char *name = kind_name(u.kind);
  size_t n = 0;
  while (name[n]) ++n;
  // The name must end where the word does or at the '@'. For "pl011@BASE" n is 5 and want[5] is
  // '@'; a longer name that merely begins with "pl011" is refused.
  bool kind_ok = same_text(want, name, n) && (want[n] == '@' || want[n] == ' ' || want[n] == 0);
  expect(kind_ok, "the record names the UART expected (uart=)");
  uint64_t base;
  // The base is compared only behind a matching kind, so "uart=pl011" without '@' checks the kind
  // alone.
  if (kind_ok && want[n] == '@' && parse_number(want + n + 1, &base))
    expect(base == u.base, "the record's UART base as expected (uart=)");
}

// ---- RAM ----------------------------------------------------------------------

struct Ram {
  uint64_t base, size;
};

// False when the word is absent, is not of the form BASE:SIZE or has size 0; check_ram_given then
// checks nothing. The nonzero size also keeps its base + size - 1 from falling below the base.
bool ram_expected(Ram *ram) {
  const char *v = find_word("ram=");
  if (!v || !parse_number(v, &ram->base)) return false;
  while (*v && *v != ':') ++v;
  return *v == ':' && parse_number(v + 1, &ram->size) && ram->size;
}

// ---- the firmware's description --------------------------------------------

constexpr uint32_t fdt_magic = 0xd00dfeed;  // big-endian in the header

uint32_t be_read32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// ACPI structures carry a checksum byte chosen so that all their bytes add up to 0 modulo 256.
bool checksum_zero(const unsigned char *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return sum == 0;
}


// A flattened devicetree's header: magic, total size, version.
bool report_devicetree(uint64_t address, const char *how) {
  const unsigned char *h = at<unsigned char>(address);
  // Another magic is no failure, only a false result, so the caller can try the address as an ACPI
  // root pointer or pass over the module.
  if (be_read32(h) != fdt_magic) return false;
  say("standin:   devicetree at %016lx (%s): size %u, version %u, boot cpu %u\n", address, how,
      be_read32(h + 4), be_read32(h + 20), be_read32(h + 28));
  // A version 17 header is 40 bytes long, so a smaller total size could not even hold it.
  expect(be_read32(h + 4) >= 40 && be_read32(h + 20) >= 16, "devicetree header plausible");
  const char *dump = find_word("dump=");
  if (dump && same_text(dump, "devicetree", 10)) say_bytes("devicetree", h, be_read32(h + 4));
  return true;
}

// The tables the XSDT lists, by signature (at most max_tables of them).
void report_xsdt(uint64_t xsdt) {
  // An ACPI table starts with a 36-byte header; in the XSDT 8-byte table addresses follow it.
  constexpr unsigned header = 36, max_tables = 32;
  const unsigned char *x = at<unsigned char>(xsdt);
  bool is_xsdt = same_text(reinterpret_cast<const char *>(x), "XSDT", 4);
  expect(is_xsdt, "the XSDT address holds an XSDT");
  if (!is_xsdt) return;
  uint32_t length = le_read32(x + 4);
  expect(length >= header && checksum_zero(x, length), "XSDT length and checksum");
  // A length of 92 gives (92 - 36) / 8 = 7 tables. A length below the header gives 0, as the
  // unsigned subtraction would otherwise wrap to a huge count.
  unsigned n = length >= header ? (length - header) / 8 : 0;
  say("standin:   ACPI XSDT at %016lx: %u tables:", xsdt, n);
  // The cap limits the signatures printed, not the count n reported before them.
  for (unsigned i = 0; i < n && i < max_tables; ++i) {
    const char *sig = at<char>(le_read64(x + header + 8 * i));
    say(" %c%c%c%c", sig[0], sig[1], sig[2], sig[3]);
  }
  say("\n");
}

// An ACPI root pointer: signature, checksums, revision, the root tables.
bool report_acpi_root(uint64_t address, const char *how) {
  const unsigned char *r = at<unsigned char>(address);
  if (!same_text(reinterpret_cast<const char *>(r), "RSD PTR ", 8)) return false;
  unsigned revision = r[15];
  // The XSDT address and the length at offset 20 exist from revision 2 on; the older structure
  // ends after 20 bytes.
  uint64_t xsdt = revision >= 2 ? le_read64(r + 24) : 0;
  say("standin:   ACPI root pointer at %016lx (%s): revision %u, RSDT %08x, XSDT %016lx\n", address, how,
      revision, le_read32(r + 16), xsdt);
  // The first checksum covers just the 20 bytes of the old structure, the extended one the whole
  // length the structure states.
  expect(checksum_zero(r, 20), "ACPI root pointer checksum");
  if (revision >= 2) expect(checksum_zero(r, le_read32(r + 20)), "ACPI root pointer extended checksum");
  if (xsdt) report_xsdt(xsdt);
  return true;
}

}  // namespace

void console_from_options(const unsigned char *record) { console_use_uart(uart_of(record)); }

void report_uart_description(const unsigned char *record) {
  const unsigned char *u = record + kopts::off_uart;
  Console_uart uart = uart_of(record);
  // On a GIC, numbers 0 to 31 are private to a processor; shared peripheral interrupts (SPI) start
  // at 32.
  unsigned irq = le_read16(u + kopts::uart_off_irq);
  say("standin:   uart description: %s, base %016lx, register shift %u, access %u, baud %u, clock %u Hz, "
      "interrupt %u%s\n",
      uart_declared(record) ? kind_name(uart.kind) : "not declared", le_read64(u + kopts::uart_off_base),
      u[kopts::uart_off_shift], u[kopts::uart_off_access], le_read32(u + kopts::uart_off_baud),
      le_read32(u + kopts::uart_off_clock), irq, irq >= 32 ? " (SPI)" : "");
  if (uart_declared(record))
    expect(uart.kind != Console_uart::none && uart.base != 0, "a declared UART has a known kind and a base");
  else
    expect(le_read64(u + kopts::uart_off_base) == 0, "an undeclared UART has no base");
  check_uart_expected(uart);
  check_kind_and_width(record, uart);
}

void check_ram_given(const unsigned char *first_desc, unsigned slots) {
  Ram ram;
  if (!ram_expected(&ram)) return;
  // The last address is inclusive, like the second word of a descriptor, so the two compare
  // directly.
  uint64_t last = ram.base + ram.size - 1, described = 0, top = 0;
  bool inside = true;
  for (unsigned i = 0; i < slots; ++i) {
    const unsigned char *d = first_desc + i * kip::mem_desc_size;
    uint64_t w0 = le_read64(d), w1 = le_read64(d + 8);
    // Empty slots are all zero and can lie between used ones, so the loop goes on instead of
    // ending there.
    if ((w0 | w1) == 0 || (w0 & kip::md_type_mask) != kip::Md_conventional) continue;
    uint64_t first = w0 & kip::md_addr_mask;
    if (first < ram.base || w1 > last) inside = false;
    // Both ends count: 0x40000000 to 0x7fffffff adds 0x40000000 bytes. Overlapping descriptors are
    // counted twice.
    described += w1 - first + 1;
    if (w1 > top) top = w1;
  }
  say("standin:   RAM given %016lx - %016lx: %lu KiB of %lu KiB described, up to %016lx\n", ram.base, last,
      described >> 10, ram.size >> 10, top);
  expect(inside, "conventional descriptors inside the RAM given (ram=)");
  expect(described >= ram.size / 2, "at least half of the RAM given described as conventional (ram=)");
  // Dividing first keeps the product from overflowing. With base and size both 0x40000000 the
  // highest address must reach 0x70000000.
  expect(top >= ram.base + ram.size / 4 * 3, "RAM described into the top quarter of the RAM given (ram=)");
}

void report_firmware_description(const unsigned char *record, const unsigned char *mbi) {
  uint64_t word = le_read64(record + kopts::off_platform_word);
  bool dt = false, acpi = false;
  if (word) {
    dt = report_devicetree(word, "platform word");
    acpi = !dt && report_acpi_root(word, "platform word");
    expect(dt || acpi, "the platform word points at a devicetree or an ACPI root pointer");
  }
  unsigned count = le_read32(mbi + mbi::off_mods_count);
  for (unsigned i = 0; i < count && i < mbi::max_mods; ++i) {
    const unsigned char *e = mbi + mbi::header_size + i * mbi::entry_size;
    uint64_t start = le_read64(e + mbi::e_start);
    // The size test comes first so that the header reads stay inside the module. Modules that are
    // no devicetree are passed over without a failure.
    if (le_read64(e + mbi::e_end) - start >= 40 && report_devicetree(start, "module")) dt = true;
  }
  const char *want = find_word("firmware=");
  if (!want) return;
  // "dt" rules out an ACPI root pointer, whereas "acpi" tolerates a devicetree beside it. Any
  // other value is taken as "none".
  if (same_text(want, "dt", 2)) expect(dt && !acpi, "a devicetree handed over (firmware=dt)");
  else if (same_text(want, "acpi", 4)) expect(acpi, "an ACPI root pointer handed over (firmware=acpi)");
  else expect(!dt && !acpi, "no firmware description handed over (firmware=none)");
}
