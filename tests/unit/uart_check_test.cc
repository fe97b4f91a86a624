// The generic platform drives a described UART only where everything it can
// see agrees it is a device: the register window against the description's
// size and the access width, the processor's address range, the firmware's
// memory map and the firmware's own translation (scripted answers of the
// address translation instruction). A UART that takes no bytes is given up
// for the firmware console, and ACPI tables are read only where the map
// vouches for them. What QEMU cannot be given is tried here.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_cpu.h"
#include "fakes/fake_efi_lib.h"
#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/drivers/cadence_uart.h"
#include "pkg/bootstrap/server/src/drivers/ns16550_uart.h"
#include "pkg/bootstrap/server/src/drivers/pl011_uart.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_map_query.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/kernel_info.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "pkg/bootstrap/server/src/plat-generic/uart_check.h"
#include "support/fdt_builder.h"
#include "support/loader_test.h"

namespace {

// One UART node, first in the tree, with no stdout-path: the loader takes
// the first enabled UART, as U-Boot's trees with the console in /aliases.
struct Uart_node {
  std::string compatible = "arm,pl011";
  uint64_t base = 0x9000000;
  uint64_t size = 0x1000;
  int reg_shift = -1;     // -1: no property
  int reg_io_width = -1;  // -1: no property
  uint32_t clock = 0;     // 0: no clock-frequency
};

// The root takes two address cells and two size cells, so reg holds four big-endian words, the
// high half first: base 0x200000000 with size 0x1000 becomes 2, 0, 0, 0x1000. An optional property
// is written only when its field is set, which keeps an absent reg-shift apart from one that is
// present with the value 0.
Fdt_bytes uart_tree(Uart_node const &u) {
  Fdt_builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {2});
  b.begin("serial");
  b.str("compatible", u.compatible);
  b.cells("reg",
          {uint32_t(u.base >> 32), uint32_t(u.base), uint32_t(u.size >> 32), uint32_t(u.size)});
  if (u.reg_shift >= 0) b.cells("reg-shift", {uint32_t(u.reg_shift)});
  if (u.reg_io_width >= 0) b.cells("reg-io-width", {uint32_t(u.reg_io_width)});
  if (u.clock) b.cells("clock-frequency", {u.clock});
  b.end();
  // The last end() closes the root. build() closes no open nodes, so each begin() above needs its
  // own end().
  return b.end().build();
}

// A shift or width of -1 passes through and leaves the property out of the tree, so the loader has
// to fall back on its own default.
Uart_node ns16550(uint64_t base, uint64_t size, int shift, int width) {
  Uart_node u;
  u.compatible = "ns16550a";
  u.base = base;
  u.size = size;
  u.reg_shift = shift;
  u.reg_io_width = width;
  return u;
}

// Keeps the PL011 compatible string of Uart_node. Tests for the SBSA and Cadence UARTs start from
// this node too and overwrite compatible.
Uart_node pl011_at(uint64_t base, uint64_t size = 0x1000) {
  Uart_node u;
  u.base = base;
  u.size = size;
  return u;
}

constexpr uint64_t ram_base = 0x40000000;
// 0x40000 pages of 4096 bytes put RAM at 0x40000000 to 0x7fffffff, well above the UARTs at
// 0x9000000.
constexpr uint64_t ram_pages = 0x40000;  // 1 GiB

// PAR_EL1 answers: one to one with these attributes, or a fault.
constexpr uint64_t attr_device_ngnrne = 0x00, attr_device_ngnre = 0x04, attr_normal_wb = 0xff;
// Builds a successful answer: bit 0 clear, the physical page with its offset bits dropped, the
// memory attribute in the top byte. Address 0x9000fe0 with attribute 0x04 gives
// 0x0400000009000000.
uint64_t par_mapped(uint64_t address, uint64_t attr) { return (address & ~0xfffull) | attr << 56; }
// The shift binds tighter than the or, so the value is 0x9: the fault bit, and status 4 in the
// field that starts at bit 1.
constexpr uint64_t par_fault = 0x1 | 0x4 << 1;  // F, a translation fault

// Two consoles take part. The inherited recording console is the current device while init runs
// and shows refusals; firmware_console is the one handed to the board, which text falls back to
// when a UART gives up later. A test calls boot_with() first, then looks at installed, sent and
// the board.
class Uart_check_test : public Loader_test {
protected:
  // efi_state is a global, so it is emptied before it is pointed at this test's firmware; nothing
  // from an earlier test stays in it.
  void SetUp() override {
    Loader_test::SetUp();
    fake_cpu.reset();
    efi_state = Efi_state{};
    efi_state.system_table = &fw.system_table;
    uart.script(Pl011_uart::Flags, {0});
  }
  // efi_state points into fw and tree_pages, which are members and go away with the fixture, so it
  // is emptied here rather than left dangling for the next test.
  void TearDown() override {
    efi_state = Efi_state{};
    fake_cpu.reset();
    Loader_test::TearDown();
  }

  // The tree in pages of its own and RAM as virt's, in the firmware's map;
  // then init on a fresh board, with the recording console back in place.
  void boot_with(Fdt_bytes const &bytes, std::function<void()> more_map = nullptr) {
    tree = bytes;
    // The rest of the page is zeroed so that no bytes of a longer tree from an earlier case remain
    // behind this one.
    memset(tree_pages, 0, sizeof tree_pages);
    // The copy stops at one page: a tree above 4096 bytes would be cut off, so tree_pages has to
    // grow if the test trees do.
    memcpy(tree_pages, tree.data(), std::min(tree.size(), sizeof tree_pages));
    efi_state.device_tree = tree_pages;
    fw.memory_map.clear();
    // tree_pages is page-aligned and a whole number of pages long, so this entry covers the tree
    // exactly. The map is built anew for each boot, and entries of an earlier case cannot decide
    // this one.
    fw.add_memory(EfiBootServicesData, reinterpret_cast<uintptr_t>(tree_pages),
                  sizeof tree_pages / 4096);
    fw.add_memory(EfiConventionalMemory, ram_base, ram_pages);
    // Runs after the basic entries are in and before init, so a case can add entries or make the
    // firmware's map call fail.
    if (more_map) more_map();
    clear_output();
    uart.clear();
    // A 16550 that takes bytes (a PL011's flags read 0: room).
    uart.script(Ns16550_uart::Line_status,
                {Ns16550_uart::Status_tx_empty | Ns16550_uart::Status_tx_idle});
    // Must come before init: the described addresses, such as 0x9000000, are no registers on the
    // host, and the driver has to reach the recording block instead.
    board.replace_uart_registers(&uart);
    init_board();
  }

  // init, the console it installed kept aside and the recording console in
  // place again; what init said through the UART (its data register) in
  // sent, then a clean log.
  void init_board() {
    // The cases of a table run init again on the same board object, so init has to replace what
    // the previous case left; a UART remembered from there would show in the checks of a refused
    // one.
    board.init();
    // Read before the recording console is put back, because afterwards the device that init chose
    // could no longer be told.
    installed = get_console_device();
    set_console_device(&console);
    sent.clear();
    for (Reg_access const &a : uart.writes())
      if (a.offset == 0) sent += char(a.value);
    // Only after sent is collected, since writes() reads from this log. Tests that compare
    // writes() later then see just the bytes printed after init.
    uart.clear();
  }

  // The buffer starts as 0xee, so a byte the board leaves unwritten shows up. "No UART" therefore
  // means that the board wrote zeros over the whole field, not that it left the field alone.
  std::vector<unsigned char> kernel_uart() const {
    std::vector<unsigned char> out(kopts::uart_size, 0xee);
    board.kernel_uart(out.data());
    return out;
  }

  // The UART is named through itself once it is the console.
  void expect_used(const char *line) {
    EXPECT_NE(sent.find(line), std::string::npos) << sent;
    EXPECT_EQ(output().find(line), std::string::npos) << output();
    EXPECT_NE(installed, &console) << "the UART is the console";
    EXPECT_EQ(board.kernel_uart_flags(), uint32_t(kopts::F_uart_valid));
  }

  // Refused with this reason: one named line, the firmware's console, no
  // register touched and no UART for the kernel.
  void expect_refused(const std::string &why) {
    // The reason is matched up to the line end, so why must be the loader's complete text; a
    // longer message that merely begins with it fails.
    EXPECT_NE(output().find(" ignored: " + why + "\r\n"), std::string::npos) << output();
    EXPECT_NE(output().find("  Console: the firmware's (no UART described)\r\n"),
              std::string::npos);
    EXPECT_EQ(installed, &console) << "the firmware console stays";
    EXPECT_TRUE(uart.log.empty()) << "no register of a refused UART is touched";
    EXPECT_EQ(kernel_uart(), std::vector<unsigned char>(kopts::uart_size, 0));
    EXPECT_EQ(board.kernel_uart_flags(), 0u);
  }

  Fake_firmware fw;
  Recording_console firmware_console;
  Recording_register_block uart;
  // Holds the addresses of efi_state and of firmware_console. It is declared after that console,
  // so it is built later and destroyed earlier.
  Platform_generic board{&efi_state, &firmware_console};
  Serial_device *installed = nullptr;
  std::string sent;  // through the UART during init
  Fdt_bytes tree;
  alignas(4096) unsigned char tree_pages[4096];
};

const char window_short[] = "reg size smaller than the driver's register window";
const char width_spacing[] =
    "16550 access width wider than its register spacing (reg-io-width above 1 << reg-shift)";
const char unaligned[] = "UART address not aligned to its access width";

// A PL011 needs 0x48 bytes, the register at 0x44 plus its 4 bytes. A 16550 needs 8 registers
// spaced by 1 << reg-shift: 8 bytes at shift 0, 0x20 at shift 2. An access may be no wider than
// that spacing: width 4 fails at shift 1, where registers are 2 bytes apart, while width 2 fits.
TEST_F(Uart_check_test, TheRegisterWindowAndTheAccessWidth) {
  struct Case {
    const char *what;
    Uart_node node;
    const char *why;  // null: used
  };
  // The rows on width and alignment have a reg size with room to spare, so the window check cannot
  // be what refuses them.
  const Case cases[] = {
      {"PL011 with virt's 4 KiB", pl011_at(0x9000000), nullptr},
      {"PL011: reg exactly the registers used (to the interrupt clear register)",
       pl011_at(0x9000000, 0x48), nullptr},
      {"PL011: reg one byte short", pl011_at(0x9000000, 0x47), window_short},
      {"PL011: reg size 0", pl011_at(0x9100000, 0), window_short},
      {"PL011 at an address not a multiple of 4", pl011_at(0x9000002), unaligned},
      {"16550, byte registers: 8 bytes", ns16550(0x9000000, 8, -1, -1), nullptr},
      {"16550, byte registers: one byte short", ns16550(0x9000000, 7, -1, -1), window_short},
      {"16550, shift 2: 32 bytes", ns16550(0x9000000, 0x20, 2, 4), nullptr},
      {"16550, shift 2: one byte short", ns16550(0x9000000, 0x1f, 2, 4), window_short},
      {"16550, width 4 without reg-shift", ns16550(0x9000000, 0x100, -1, 4), width_spacing},
      {"16550, width 4, shift 1", ns16550(0x9000000, 0x100, 1, 4), width_spacing},
      {"16550, width 2, shift 1", ns16550(0x9000000, 0x100, 1, 2), nullptr},
      {"16550, width 1, shift 2 (byte access to word-spaced registers)",
       ns16550(0x9000001, 0x100, 2, 1), nullptr},
      {"16550, width 4 at an address not a multiple of 4", ns16550(0x9000002, 0x100, 2, 4),
       unaligned},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    boot_with(uart_tree(c.node));
    if (c.why)
      expect_refused(c.why);
    else
      expect_used("  Console: ");
  }
}

TEST_F(Uart_check_test, ThePhysicalAddressRange) {
  // ID_AA64MMFR0_EL1.PARange 0: 32 bits. The PL011's window is 0x48 bytes.
  const char *const above = "at or above the processor's physical address range";
  // The range is held against the driver's window, not against reg. A base of 0xffffffb8 plus 0x47
  // ends at 0xffffffff and is used, although its reg of 0x1000 bytes runs past 32 bits; 4 bytes
  // higher the window ends at 0x100000003 and is refused. The values 2 and 5 stand for 40 and 48
  // bits.
  struct Case {
    const char *what;
    uint64_t pa_range;
    uint64_t base;
    const char *refused;  // null: used
  } const cases[] = {
      {"32 bits: the window's last byte is the range's last", 0, 0x100000000 - 0x48, nullptr},
      {"32 bits: one register past it", 0, 0x100000000 - 0x44, above},
      {"32 bits: the whole window above", 0, 0x200000000, above},
      {"40 bits: the same UART below the range", 2, 0x200000000, nullptr},
      {"48 bits: last byte at the top of the range", 5, 0x1000000000000 - 0x48, nullptr},
      // Its reg already wraps: the reader takes no address from it.
      {"48 bits: a window that wraps the address space", 5, 0xfffffffffffffff0,
       "devicetree UART has no address the processor can reach"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    // Set before boot_with(), because init judges the address by it.
    fake_cpu.sysreg[int(Sysreg::ID_AA64MMFR0_EL1)] = c.pa_range;
    boot_with(uart_tree(pl011_at(c.base, 0x1000)));
    if (!c.refused)
      expect_used("  Console: PL011 UART at ");
    else
      expect_refused(c.refused);
  }
}

TEST_F(Uart_check_test, MemoryInTheFirmwaresMap) {
  const char inside[] = "inside memory the firmware's map describes";
  // The extra entry covers 0x9001000 to 0x9001fff. A window from 0x9000fbc ends at 0x9001003 and
  // overlaps it by one register; from 0x9000fb8 it ends at 0x9000fff and stays clear. That row is
  // used although its reg reaches into the entry, so here too the driver's window counts. In the
  // two RAM rows the extra entry is MMIO and plays no part.
  struct Case {
    const char *what;
    uint64_t base;
    UINT32 type;  // of an entry of 1 page at 0x9001000
    const char *why;
  } const cases[] = {
      {"inside RAM", ram_base + 0x100000, EfiMemoryMappedIO, inside},
      {"at RAM's last register-sized bytes", ram_base + ram_pages * 4096 - 0x48, EfiMemoryMappedIO,
       inside},
      {"in a window the map calls MMIO", 0x9001000, EfiMemoryMappedIO, nullptr},
      {"in MMIO port space", 0x9001000, EfiMemoryMappedIOPortSpace, nullptr},
      {"in reserved memory", 0x9001000, EfiReservedMemoryType, inside},
      {"in the loader's own image (where the module block lies)", 0x9001000, EfiLoaderData, inside},
      {"in runtime services data", 0x9001000, EfiRuntimeServicesData, inside},
      {"its last register on the entry's first byte", 0x9001000 - 0x44, EfiReservedMemoryType,
       inside},
      {"its last byte just before the entry", 0x9001000 - 0x48, EfiReservedMemoryType, nullptr},
      {"right after the entry", 0x9002000, EfiReservedMemoryType, nullptr},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    boot_with(uart_tree(pl011_at(c.base)), [&] { fw.add_memory(c.type, 0x9001000, 1); });
    if (c.why)
      expect_refused(c.why);
    else
      expect_used("  Console: PL011 UART at ");
  }
}

TEST_F(Uart_check_test, WithoutAMapNothingIsDriven) {
  // The entries are still added, but the firmware's call for the map reports failure. A missing
  // map refuses the UART; it does not count as a map without objections.
  boot_with(uart_tree(pl011_at(0x9000000)), [&] { fw.memory_map_status = EFI_UNSUPPORTED; });
  expect_refused("no memory map from the firmware to check it against");
}

TEST_F(Uart_check_test, TheFirmwaresTranslationOfEveryPage) {
  // A 16550 with shift 3: its window, 64 bytes, spans two pages here.
  struct Case {
    const char *what;
    std::function<uint64_t(uint64_t)> par;
    const char *why;
  } const cases[] = {
      {"device nGnRnE", [](uint64_t a) { return par_mapped(a, attr_device_ngnrne); }, nullptr},
      {"device nGnRE", [](uint64_t a) { return par_mapped(a, attr_device_ngnre); }, nullptr},
      {"not mapped", [](uint64_t) { return par_fault; }, "not mapped by the firmware"},
      {"the second page not mapped",
       [](uint64_t a) { return a >= 0x9001000 ? par_fault : par_mapped(a, attr_device_ngnrne); },
       "not mapped by the firmware"},
      {"normal write-back memory", [](uint64_t a) { return par_mapped(a, attr_normal_wb); },
       "mapped by the firmware as normal memory, not as a device"},
      {"normal non-cacheable memory", [](uint64_t a) { return par_mapped(a, 0x44); },
       "mapped by the firmware as normal memory, not as a device"},
      {"mapped to another physical page",
       [](uint64_t a) { return par_mapped(a + 0x100000, attr_device_ngnrne); },
       "mapped by the firmware at another physical address"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    // translated is emptied along with the new script, so that the comparison below sees only the
    // pages this boot asked about.
    fake_cpu.translate = c.par;
    fake_cpu.translated.clear();
    // Eight registers at shift 3 take 0x40 bytes, from 0x9000fe0 to 0x900101f, so the window
    // crosses into the page at 0x9001000. A check of the first page alone would accept the row
    // whose second page is not mapped.
    boot_with(uart_tree(ns16550(0x9000fe0, 0x40, 3, 1)));
    if (c.why) {
      expect_refused(c.why);
      // Which pages were asked about is compared only for a UART that is used; a refusal is judged
      // by its reason alone.
      continue;
    }
    expect_used("  Console: 16550 UART at 9000fe0 (devicetree)\r\n");
    EXPECT_EQ(fake_cpu.translated, (std::vector<uint64_t>{0x9000000, 0x9001000}))
        << "each page of the window, once";
  }
}

TEST_F(Uart_check_test, AnSbsaUartIsDrivenWithoutItsMissingRegisters) {
  Uart_node sbsa = pl011_at(0x9000000);
  sbsa.compatible = "arm,sbsa-uart";
  sbsa.clock = 24000000;  // a clock the PL011 would be programmed with
  uart.script(Pl011_uart::Control, {0});
  boot_with(uart_tree(sbsa));
  expect_used("  Console: SBSA UART at 9000000 (devicetree)\r\n");
  EXPECT_TRUE(uart.writes().empty()) << "no control, rate or line register is written";
  std::vector<unsigned char> u = kernel_uart();
  // The kernel gets a kind of its own for this UART, not the PL011's, so it can tell that
  // registers are missing.
  EXPECT_EQ(u[kopts::uart_off_kind], kopts::Uart_sbsa);
  EXPECT_EQ(u[kopts::uart_off_width], 4);
}

TEST_F(Uart_check_test, TheKernelIsToldTheUartsKindAndAccessWidth) {
  // Without reg-io-width a 16550 is reported with width 1. The reg sizes of the 16550 rows are
  // exact windows, 0x10 being 8 registers spaced 2 bytes apart.
  struct Case {
    const char *what;
    Uart_node node;
    uint8_t kind, width;
  } const cases[] = {
      {"PL011", pl011_at(0x9000000), kopts::Uart_pl011, 4},
      {"16550 with byte registers", ns16550(0x9000000, 8, -1, -1), kopts::Uart_ns16550, 1},
      {"16550 with 32-bit registers", ns16550(0x9000000, 0x20, 2, 4), kopts::Uart_ns16550, 4},
      {"16550 with 16-bit registers", ns16550(0x9000000, 0x10, 1, 2), kopts::Uart_ns16550, 2},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    boot_with(uart_tree(c.node));
    std::vector<unsigned char> u = kernel_uart();
    EXPECT_EQ(u[kopts::uart_off_kind], c.kind);
    EXPECT_EQ(u[kopts::uart_off_width], c.width);
  }
}

// The UART has room while init runs and gets stuck only afterwards, so this covers giving up a
// console already in use, not refusing one at boot.
TEST_F(Uart_check_test, AUartThatTakesNoBytesIsGivenUpOnce) {
  struct Case {
    const char *what;
    Uart_node node;
    unsigned long status;  // the register a write waits on, read as "no room" ever after
    uint32_t no_room;
    unsigned long bound;  // the driver's one bounded wait
  };
  // Taken from pl011_at() only for the address and size; the compatible string set next selects
  // the driver.
  Uart_node cadence = pl011_at(0xff000000);
  cadence.compatible = "cdns,uart-r1p12";
  const Case cases[] = {
      {"PL011", pl011_at(0x9000000), Pl011_uart::Flags, Pl011_uart::Flag_tx_full,
       Pl011_uart::tx_wait_reads},
      {"16550", ns16550(0x9000000, 0x1000, 0, 1), Ns16550_uart::Line_status, 0,
       Ns16550_uart::tx_wait_reads},
      {"Cadence", cadence, Cadence_uart::Channel_status, Cadence_uart::Status_tx_full,
       Cadence_uart::tx_wait_reads},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    boot_with(uart_tree(c.node));
    ASSERT_NE(installed, &console);
    // A PL011 and a Cadence UART have no room while a full flag is set, a 16550 while its empty
    // bits are clear, which is why its value is 0.
    uart.script(c.status, {c.no_room});
    // The bounded wait reads the status register over and over; those reads stay out of the log
    // but are still counted in reads, which is compared below.
    uart.log_reads = false;
    firmware_console.out.clear();
    set_console_device(installed);
    printf("ab\n");
    printf("cd\n");
    // Flushed while the UART is still the console; buffered text would otherwise come out on the
    // recording console set next.
    fflush(stdout);
    set_console_device(&console);
    uart.log_reads = true;
    EXPECT_TRUE(uart.writes().empty());
    // Both lines together cost a single wait. After the first one runs out the UART is not tried
    // again, or the second line would add to the count.
    EXPECT_EQ(uart.reads[c.status], c.bound) << "one bounded wait, once";
    char line[128];
    snprintf(line, sizeof line,
             "  Console: the UART at %llx takes no bytes: the firmware's console from here on\r\n",
             (unsigned long long)c.node.base);
    // No text is lost: the bytes the stuck UART did not take follow the notice on the firmware's
    // console, in order and before the second line.
    EXPECT_EQ(firmware_console.out, std::string(line) + "ab\r\ncd\r\n");
    EXPECT_EQ(kernel_uart(), std::vector<unsigned char>(kopts::uart_size, 0))
        << "no UART for the kernel";
    EXPECT_EQ(board.kernel_uart_flags(), 0u);
  }
}

// The record is filled before the last lines (the regions, "Starting
// kernel"); a UART given up in them is taken out of it when the firmware
// is left, and a UART that kept taking bytes stays in it.
TEST_F(Uart_check_test, TheKernelOptionsRecordFollowsAGiveUpAfterItWasFilled) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "given up after the record was filled" : "kept");
    boot_with(uart_tree(pl011_at(0x9000000)));
    ASSERT_NE(installed, &console);
    Kernel_options record;
    // The fill pattern marks the bytes around the UART's field, so that a write outside it is seen
    // at the end.
    memset(record.raw, 0x5a, sizeof record.raw);
    board.kernel_uart(record.raw + kopts::off_uart);
    // F_noserial stands for a flag that has nothing to do with the UART. It has to survive when
    // the UART's own flag is taken out.
    le_write32(record.raw + kopts::off_flags, board.kernel_uart_flags() | kopts::F_noserial);
    // Hands the board the record's address. leave_firmware() is given only the final memory, so
    // the board has to remember the record, and the record must live until then.
    board.fill_kernel_options(&record);
    std::vector<unsigned char> described(record.raw + kopts::off_uart,
                                         record.raw + kopts::off_uart + kopts::uart_size);
    // Without this, a description of all zeros would make the kept and the given-up case look the
    // same.
    ASSERT_NE(described, std::vector<unsigned char>(kopts::uart_size, 0));

    uart.script(Pl011_uart::Flags, {stuck ? uint32_t(Pl011_uart::Flag_tx_full) : 0u});
    uart.log_reads = false;
    set_console_device(installed);
    printf("  Starting kernel [KERNEL] at 40080000\n");
    fflush(stdout);
    set_console_device(&console);
    uart.log_reads = true;
    Platform_arm::Final_memory final;
    board.leave_firmware(&final);

    std::vector<unsigned char> now(record.raw + kopts::off_uart,
                                   record.raw + kopts::off_uart + kopts::uart_size);
    EXPECT_EQ(now, stuck ? std::vector<unsigned char>(kopts::uart_size, 0) : described);
    uint32_t flags = kopts::F_noserial | (stuck ? 0u : uint32_t(kopts::F_uart_valid));
    EXPECT_EQ(le_read32(record.raw + kopts::off_flags), flags);
    EXPECT_EQ(record.raw[kopts::off_uart - 1], 0x5a) << "nothing before the UART's bytes";
    EXPECT_EQ(record.raw[kopts::off_kdx_cmd], 0x5a) << "nor after them";
  }
}

TEST_F(Uart_check_test, AUartThatTakesItsBytesStays) {
  boot_with(uart_tree(pl011_at(0x9000000)));
  // Two busy answers, then room: a UART that is full for a moment is waited for and not given up.
  // Each byte arrives once, and the line feed goes out as carriage return and line feed.
  uart.script(Pl011_uart::Flags, {Pl011_uart::Flag_tx_full, Pl011_uart::Flag_tx_full, 0});
  firmware_console.out.clear();
  set_console_device(installed);
  printf("ab\n");
  fflush(stdout);
  set_console_device(&console);
  EXPECT_EQ(uart.writes(),
            (std::vector<Reg_access>{w32(0, 'a'), w32(0, 'b'), w32(0, '\r'), w32(0, '\n')}));
  EXPECT_EQ(firmware_console.out, "");
  EXPECT_EQ(board.kernel_uart_flags(), uint32_t(kopts::F_uart_valid));
}

// ACPI tables in host memory, and the map's say over them.
class Acpi_map_test : public Uart_check_test {
protected:
  // host_addresses comes first, since tables already placed would keep the other kind of address.
  // Each table is placed after the one it names, so the addresses rise from the SPCR over the XSDT
  // to the root pointer.
  void SetUp() override {
    Uart_check_test::SetUp();
    mem.host_addresses = true;
    spcr = mem.table(acpi::spcr_signature, spcr_body({}), 2);
    // Two pages of filler keep the SPCR and the XSDT from sharing a page, so the map can give them
    // different types.
    mem.place(Fdt_bytes(2 * 4096));  // the SPCR in pages of its own
    xsdt = mem.xsdt({spcr});
    rsdp = mem.rsdp(xsdt);
    efi_state.rsdp = reinterpret_cast<void *>(uintptr_t(rsdp));
  }
  // Unlike boot_with(), this sets no devicetree and leaves the map alone; the caller fills the map
  // first.
  void boot() {
    clear_output();
    board.replace_uart_registers(&uart);
    init_board();
  }
  // Pages of this type over [first, last].
  void map(UINT32 type, uint64_t first, uint64_t last) {
    // Both ends are inclusive and widened to whole pages: 0x1230 to 0x2010 starts at 0x1000 and
    // gives 2 pages. Two ranges that share a page would therefore overlap in the map.
    fw.add_memory(type, first & ~0xfffull, ((last | 0xfff) + 1 - (first & ~0xfffull)) / 4096);
  }
  Acpi_fixture mem;
  uint64_t spcr = 0, xsdt = 0, rsdp = 0;
};

TEST_F(Acpi_map_test, TablesAreReadOnlyWhereTheMapHoldsThem) {
  // One range over all the tables, which relies on the order they are placed in: the SPCR first,
  // the root pointer last.
  const uint64_t first = spcr, last = rsdp + acpi::rsdp_v2_size - 1;
  struct Case {
    const char *what;
    std::function<void()> add;
    const char *line;
  } const cases[] = {
      {"in ACPI reclaim memory", [&] { map(EfiACPIReclaimMemory, first, last); },
       "  Console: PL011 UART at 9000000 (ACPI SPCR)\r\n"},
      {"in ACPI NVS memory", [&] { map(EfiACPIMemoryNVS, first, last); },
       "  Console: PL011 UART at 9000000 (ACPI SPCR)\r\n"},
      {"in boot-services data", [&] { map(EfiBootServicesData, first, last); },
       "  Console: PL011 UART at 9000000 (ACPI SPCR)\r\n"},
      {"in runtime data and reserved memory that follow each other",
       [&] {
         // The first page boundary after the SPCR's start. The upper part is added first, so the
         // reader also has to join entries that are not in address order.
         uint64_t split = (spcr | 0xfff) + 1;
         map(EfiReservedMemoryType, split, last > split ? last : split);
         map(EfiRuntimeServicesData, first, split - 1);
       },
       "  Console: PL011 UART at 9000000 (ACPI SPCR)\r\n"},
      {"in conventional memory", [&] { map(EfiConventionalMemory, first, last); },
       "  Console: ACPI tables ignored: ACPI root pointer not readable\r\n"},
      {"outside every entry", [] {},
       "  Console: ACPI tables ignored: ACPI root pointer not readable\r\n"},
      {"the SPCR in another program's loader data",
       [&] {
         // The SPCR's 80 bytes end at spcr + 79. The root pointer and the XSDT stay readable, so
         // the walk gets as far as the SPCR and the message names a table, not the root pointer.
         map(EfiLoaderData, spcr, spcr + 79);
         map(EfiACPIReclaimMemory, xsdt, last);
       },
       "  Console: ACPI tables ignored: ACPI table not readable\r\n"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    // The case's own entries are the whole map; one left from an earlier case could cover the
    // tables of a row that expects a refusal.
    fw.memory_map.clear();
    c.add();
    boot();
    // A UART taken is named through itself, a refusal on the firmware's console.
    EXPECT_NE((sent + output()).find(c.line), std::string::npos) << sent << output();
  }
}

TEST(Efi_map_query, CoverageAcrossEntriesInAnyOrder) {
  Fake_firmware fw;
  fw.add_memory(EfiACPIReclaimMemory, 0x2000, 1);   // 0x2000-0x2fff
  fw.add_memory(EfiACPIMemoryNVS, 0x1000, 1);       // 0x1000-0x1fff
  fw.add_memory(EfiConventionalMemory, 0x3000, 1);  // 0x3000-0x3fff
  fw.add_memory(EfiACPIReclaimMemory, 0x5000, 1);   // after a gap
  Efi_memory_map map;
  ASSERT_TRUE(read_efi_memory_map(&fw.boot_services, &map));
  // Bounds are inclusive. 0x1ff0 to 0x2010 crosses from one ACPI entry into another and is
  // covered, whereas 0x1000 to 0x3000 fails for its single last byte in conventional memory. The
  // last row ends before it begins, and such a range is not covered.
  struct Case {
    uint64_t first, last;
    bool covered;
  } const cases[] = {
      {0x1000, 0x1fff, true},  {0x1ff0, 0x2010, true},  {0x1000, 0x2fff, true},
      {0x1000, 0x3000, false}, {0x0fff, 0x1000, false}, {0x5000, 0x5fff, true},
      {0x4fff, 0x5000, false}, {0x2000, 0x1fff, false},
  };
  for (auto const &c : cases)
    EXPECT_EQ(efi_map_covers(map, c.first, c.last, efi_type_may_hold_acpi), c.covered)
        << std::hex << c.first << "-" << c.last;
  EFI_MEMORY_DESCRIPTOR d;
  // Here one shared byte is enough: 0x3fff is the last byte of the conventional entry, and that
  // entry's descriptor is handed back. The range asked about next lies wholly in the gap before
  // 0x5000.
  EXPECT_TRUE(efi_map_memory_in(map, 0x3fff, 0x4000, &d));
  EXPECT_EQ(d.Type, UINT32(EfiConventionalMemory));
  EXPECT_FALSE(efi_map_memory_in(map, 0x4000, 0x4fff, &d));
}

}  // namespace
