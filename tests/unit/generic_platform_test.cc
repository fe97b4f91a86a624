// The generic platform: the console from the machine's description (taken
// over as the firmware left it, keys from the firmware's input), the
// kernel options record's UART and platform word, the devicetree handed to
// the kernel as a module, the reset through the firmware, and how far the
// firmware's map vouches for the bytes of a table it hands over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_efi_lib.h"
#include "fakes/fake_reset.h"
#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/drivers/ns16550_uart.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_ram_map.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_reset.h"
#include "pkg/bootstrap/server/src/fw-uefi/efi_state.h"
#include "pkg/bootstrap/server/src/include/firmware_handover_layout.h"
#include "pkg/bootstrap/server/src/include/firmware_tables_layout.h"
#include "pkg/bootstrap/server/src/include/kernel_options_layout.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/kernel_info.h"
#include "pkg/bootstrap/server/src/page.h"
#include "pkg/bootstrap/server/src/plat-generic/platform_generic.h"
#include "support/fdt_builder.h"
#include "support/recording_claims.h"
#include "support/loader_test.h"

namespace {

// A board with a DesignWare 16550 as its console, as U-Boot describes one:
// 32-bit registers four bytes apart, a fixed clock, the GIC's SPI 8.
Fdt_bytes dw_uart_tree(const std::string &stdout_path = "serial0:115200n8") {
  // With two address cells and two size cells, reg reads as base 0xfe660000 and length 0x100. The
  // interrupts cells are type 0 (SPI), number 8 and trigger 4; SPIs start at GIC interrupt 32, so
  // the kernel's record must show 32 + 8 = 40. The stdout-path goes through the alias serial0, and
  // the text after its colon carries the baud rate.
  return Fdt_builder()
      .begin("")
      .cells("#address-cells", {2})
      .cells("#size-cells", {2})
      .cells("interrupt-parent", {1})
      .begin("interrupt-controller@8000000")
      .cells("phandle", {1})
      .prop("interrupt-controller", {})
      .cells("#interrupt-cells", {3})
      .str("compatible", "arm,gic-400")
      .end()
      .begin("serial@fe660000")
      .strs("compatible", {"rockchip,rk3568-uart", "snps,dw-apb-uart"})
      .cells("reg", {0, 0xfe660000, 0, 0x100})
      .cells("reg-shift", {2})
      .cells("reg-io-width", {4})
      .cells("clock-frequency", {24000000})
      .cells("interrupts", {0, 8, 4})
      .end()
      .begin("aliases")
      .str("serial0", "/serial@fe660000")
      .end()
      .begin("chosen")
      .str("stdout-path", stdout_path)
      .end()
      .end()
      .build();
}

// Register numbers: the register block applies the shift.
constexpr unsigned long lsr = Ns16550_uart::Line_status;

// Shared setup for the board tests. The board reads the global efi_state, prints through a
// recording register block and takes keys from a second recording console, so one test can tell
// which of the two devices was used.
class Generic_platform_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    // efi_state is global: a tree or an RSDP left by an earlier test would change which console
    // the board finds.
    efi_state = Efi_state{};
    efi_state.system_table = &fw.system_table;
    // The line status reads as transmitter empty and idle, so a driver that waits for room before
    // it sends a byte can go on.
    uart.script(lsr, {Ns16550_uart::Status_tx_empty | Ns16550_uart::Status_tx_idle});
    // The described base address is not mapped in the test process, so the board must get the
    // recording block before init touches a register.
    board.replace_uart_registers(&uart);
  }
  void TearDown() override {
    // The state points into fw and tree_pages, which end with the fixture; clearing it leaves no
    // stale pointer for the next test.
    efi_state = Efi_state{};
    Loader_test::TearDown();
  }

  // The tree in whole pages of its own, which the firmware's map describes.
  void give_tree(Fdt_bytes const &bytes) {
    // Kept beside the pages so that a test can compare the module's bytes and size with the
    // original tree.
    tree = bytes;
    // Some tests call this repeatedly; zeroing keeps the tail of a longer earlier tree from
    // showing behind a shorter one.
    memset(tree_pages, 0, sizeof tree_pages);
    memcpy(tree_pages, tree.data(), std::min(tree.size(), sizeof tree_pages));
    efi_state.device_tree = tree_pages;
    // Dropping the other entries leaves one of two pages, so the map vouches for exactly 8192
    // bytes from the start of the tree.
    fw.memory_map.clear();
    fw.add_memory(EfiBootServicesData, reinterpret_cast<uintptr_t>(tree_pages), sizeof tree_pages / 4096);
  }

  // init, with the console it installed handed back and the recording
  // console in place again (test failures print through the console).
  Serial_device *init_board() {
    // The order matters: init installs the device, which has to be read before the recording
    // console replaces it.
    board.init();
    Serial_device *installed = get_console_device();
    set_console_device(&console);
    return installed;
  }

  std::vector<unsigned char> kernel_uart() {
    // The filler 0xee makes a byte that kernel_uart leaves unwritten differ from one it sets to
    // zero.
    std::vector<unsigned char> out(kopts::uart_size, 0xee);
    board.kernel_uart(out.data());
    return out;
  }

  Fake_firmware fw;
  Recording_console firmware_console;
  Recording_register_block uart;
  // Declared after firmware_console and uart, because it holds their addresses: members are
  // destroyed in reverse order, so the board goes first.
  Platform_generic board{&efi_state, &firmware_console};
  Fdt_bytes tree;
  // Page-aligned because the memory map describes whole pages, and the entry made for the tree
  // starts at this address.
  alignas(4096) unsigned char tree_pages[2 * 4096];
};

TEST_F(Generic_platform_test, TheDescribedUartBecomesTheConsoleAsTheFirmwareLeftIt) {
  give_tree(dw_uart_tree());
  Serial_device *installed = init_board();
  EXPECT_NE(installed, &console);
  // Named through the UART itself, once it is the console.
  std::string named;
  // Offset 0 is the data register, so its writes spell the text sent. The single other write
  // allowed is a zero to the interrupt enable register; a write to the divisor or line control
  // would change the settings the firmware chose.
  for (Reg_access const &a : uart.writes())
    if (a.offset == 0) named += char(a.value);
    else EXPECT_EQ(a, w32(Ns16550_uart::Irq_enable, 0)) << "only the interrupts are masked";
  EXPECT_EQ(named, "  Console: 16550 UART at fe660000 (devicetree)\r\n");
  EXPECT_EQ(output().find("UART at fe660000 (devicetree)"), std::string::npos) << output();
  // Forgets what init sent, so that the checks below see the bytes of the printf alone.
  uart.clear();
  clear_output();
  set_console_device(installed);
  printf("hi\n");
  // Text still buffered in stdout when the console is switched back would go to the recording
  // console instead of the UART.
  fflush(stdout);
  set_console_device(&console);
  std::vector<Reg_access> sent;
  for (Reg_access const &a : uart.writes())
    if (a.offset == 0) sent.push_back(a);
  // Each character is one 32-bit write, as reg-io-width 4 asks, and the newline goes out as
  // carriage return and line feed.
  EXPECT_EQ(sent, (std::vector<Reg_access>{w32(0, 'h'), w32(0, 'i'), w32(0, '\r'), w32(0, '\n')}));
  EXPECT_EQ(output().find("hi"), std::string::npos) << "the firmware console is no longer written";
}

TEST_F(Generic_platform_test, KeysComeThroughTheFirmwaresInput) {
  give_tree(dw_uart_tree());
  Serial_device *installed = init_board();
  // The key waits in the firmware's console only; the UART has none to offer, so a 'y' can come
  // from nowhere else.
  firmware_console.keys.push_back('y');
  uart.clear();
  set_console_device(installed);
  int key = console_getchar();
  set_console_device(&console);
  EXPECT_EQ(key, 'y');
  // Reading a 16550's receive register takes the byte out of it, and a key fetched that way would
  // be lost to the firmware's own driver.
  EXPECT_EQ(uart.reads.count(0), 0u) << "the UART's receive register is left to the firmware";
}

TEST_F(Generic_platform_test, TheKernelLearnsTheConsoleFromItsOptionsRecord) {
  give_tree(dw_uart_tree());
  init_board();
  std::vector<unsigned char> u = kernel_uart();
  EXPECT_EQ(u[kopts::uart_off_kind], kopts::Uart_ns16550);
  EXPECT_EQ(u[kopts::uart_off_width], 4) << "32-bit accesses";
  // Bytes 2 to 7 must be written as zeros: the buffer came in filled with 0xee.
  EXPECT_EQ(std::vector<unsigned char>(u.begin() + 2, u.begin() + 8), std::vector<unsigned char>(6, 0));
  EXPECT_EQ(le_read32(&u[kopts::uart_off_clock]), 24000000u);
  // The rate is the one in the stdout-path, "115200n8"; the UART node itself names none.
  EXPECT_EQ(le_read32(&u[kopts::uart_off_baud]), 115200u);
  EXPECT_EQ(le_read16(&u[kopts::uart_off_irq]), 40u) << "SPI 8 is GIC interrupt 40";
  EXPECT_EQ(u[kopts::uart_off_shift], 2);
  EXPECT_EQ(u[kopts::uart_off_access], 2) << "memory-mapped";
  EXPECT_EQ(le_read64(&u[kopts::uart_off_base]), 0xfe660000u);
  // Compared as a whole, so a further flag set beside the valid one fails too.
  EXPECT_EQ(board.kernel_uart_flags(), uint32_t(kopts::F_uart_valid));
}

TEST_F(Generic_platform_test, WithoutAUsableDescriptionTheFirmwareConsoleStays) {
  Fdt_bytes damaged = dw_uart_tree();
  // The header claims 8193 bytes while the map gives the tree 8192, one byte too few.
  put_be32(damaged, fdt::off_totalsize, uint32_t(sizeof tree_pages + 1));
  struct Case {
    const char *name;
    Fdt_bytes tree;
    std::string line;
  };
  const Case cases[] = {
      {"nothing described", {}, "  Console: the firmware's (no UART described)\r\n"},
      {"a tree larger than the memory the firmware's map gives it", damaged,
       "  Console: devicetree ignored: devicetree larger than its buffer\r\n"},
      {"a tree whose stdout-path names nothing", dw_uart_tree("/serial@1"),
       "  Console: devicetree ignored: devicetree stdout-path names no node\r\n"},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the one without a tree does not see the pages of a case before it.
    efi_state.device_tree = nullptr;
    if (!c.tree.empty()) give_tree(c.tree);
    clear_output();
    // A new board per case: what init found in one description must not carry over to the next.
    Platform_generic fresh{&efi_state, &firmware_console};
    fresh.replace_uart_registers(&uart);
    uart.clear();
    fresh.init();
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
    EXPECT_EQ(get_console_device(), &console);
    // The log holds reads as well as writes, so a UART that is not going to be used is not even
    // probed.
    EXPECT_TRUE(uart.log.empty());
    std::vector<unsigned char> u(kopts::uart_size, 0xee);
    fresh.kernel_uart(u.data());
    // All zeros out of a buffer of 0xee: the record is cleared even when there is no UART to put
    // in it.
    EXPECT_EQ(u, std::vector<unsigned char>(kopts::uart_size, 0));
    EXPECT_EQ(fresh.kernel_uart_flags(), 0u) << "the record's UART is not marked valid";
  }
}

TEST_F(Generic_platform_test, AcpiSpcrDescribesTheConsoleWhenThereIsNoDevicetree) {
  Acpi_fixture mem;
  // The tables refer to each other by address, and the loader follows RSDP, XSDT and SPCR as
  // pointers, so these must be addresses in this process.
  mem.host_addresses = true;
  uint64_t spcr = mem.table(acpi::spcr_signature, spcr_body({}), 2);
  uint64_t rsdp = mem.rsdp(mem.xsdt({spcr}));
  efi_state.rsdp = reinterpret_cast<void *>(uintptr_t(rsdp));
  // The tables lie where edk2 keeps them, in ACPI reclaim memory.
  uint64_t first = reinterpret_cast<uintptr_t>(mem.memory.data()) & ~0xfffull;
  fw.add_memory(EfiACPIReclaimMemory, first, (rsdp + acpi::rsdp_v2_size - first + 0xfff) / 4096);
  Recording_register_block pl011;
  board.replace_uart_registers(&pl011);
  init_board();
  std::string named;
  // A baud divisor is worked out from the clock. SPCR gives none here, so the rate must stay as it
  // was and only text may be sent.
  for (Reg_access const &a : pl011.writes())
    if (a.offset == 0) named += char(a.value);
    else ADD_FAILURE() << "no clock described: no register but the data register is written";
  EXPECT_EQ(named, "  Console: PL011 UART at 9000000 (ACPI SPCR)\r\n");
  std::vector<unsigned char> u = kernel_uart();
  EXPECT_EQ(le_read32(&u[kopts::uart_off_baud]), 115200u);
  EXPECT_EQ(le_read32(&u[kopts::uart_off_clock]), 0u);
  // Unlike a devicetree SPI number, a GSIV already counts from the start of the interrupt space,
  // so nothing is added to it.
  EXPECT_EQ(le_read16(&u[kopts::uart_off_irq]), 33u) << "SPCR's GSIV as it is";
  EXPECT_EQ(le_read64(&u[kopts::uart_off_base]), 0x09000000u);

  Kernel_options options;
  memset(options.raw, 0, sizeof options.raw);
  board.fill_kernel_options(&options);
  EXPECT_EQ(le_read64(options.raw + kopts::off_platform_word), rsdp) << "the ACPI root pointer";
}

TEST_F(Generic_platform_test, ThePlatformWordIsZeroWithoutAcpi) {
  Kernel_options options;
  // Filled with 0xff so that the zero word proves to be written, and the bytes just before and
  // after its eight prove to be left alone.
  memset(options.raw, 0xff, sizeof options.raw);
  board.fill_kernel_options(&options);
  EXPECT_EQ(le_read64(options.raw + kopts::off_platform_word), 0u);
  EXPECT_EQ(options.raw[kopts::off_platform_word - 1], 0xff);
  EXPECT_EQ(options.raw[kopts::off_platform_word + 8], 0xff);
}

// RAM the loader may place in: a host buffer, page-aligned.
struct Host_ram {
  // Owns the buffer and makes it the sole entry of the global RAM list. aligned_alloc wants a size
  // that is a multiple of the alignment, so sizes are whole pages.
  explicit Host_ram(size_t size) : size(size), bytes(static_cast<unsigned char *>(aligned_alloc(4096, size))) {
    memset(bytes, 0, size);
    unsigned long long begin = reinterpret_cast<uintptr_t>(bytes);
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    // Region ends are inclusive, hence the - 1.
    ram_list.add(Region(begin, begin + size - 1, ".ram", Region::Ram));
  }
  ~Host_ram() {
    // Both lists hold addresses inside the buffer, so they are emptied before it is freed.
    ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
    regions_list.init(regions_list_storage, regions_list_storage + Regions_list_slots, "regions");
    free(bytes);
  }
  size_t size;
  unsigned char *bytes;
};

TEST_F(Generic_platform_test, TheDevicetreeGoesToTheKernelAsACopyInAModule) {
  give_tree(dw_uart_tree());
  init_board();
  Internal_module_list list;
  board.add_internal_modules(list);
  ASSERT_EQ(list.count, 2u) << "the devicetree and the firmware's record";
  ASSERT_NE(list.first, nullptr);
  EXPECT_STREQ(list.first->cmdline, "devicetree");
  ASSERT_NE(list.first->next, nullptr);
  EXPECT_STREQ(list.first->next->cmdline, "uefi");

  // RAM is set up only now: adding the modules places nothing, and room is looked for when an
  // entry is filled.
  Host_ram ram(64 * 1024);
  q9util_q9mod_entry entry{};
  list.first->fill_entry(&entry);
  // The entry gives the exact length of the tree, while the region checked below covers the page
  // around it.
  ASSERT_EQ(entry.end - entry.start, tree.size());
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(entry.start), tree.data(), tree.size()), 0);
  EXPECT_EQ(entry.start % 4096, 0u);
  Region const *r = regions_list.begin();
  ASSERT_EQ(regions_list.end() - r, 1);
  EXPECT_STREQ(r->name(), ".devicetree");
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->begin(), entry.start);
  EXPECT_EQ(r->end(), entry.start + 4095) << "whole pages, so that nothing else shares them";
}

// The record takes the place a search after the devicetree's claim would
// give it; right behind the copy, one claim takes both.
TEST_F(Generic_platform_test, TheRecordRightBehindTheDevicetreeIsClaimedWithIt) {
  // The room is sized for the largest map the loader can read, not for the current one, and
  // rounded up to whole pages.
  const unsigned long record_size = page::up(handover::header_size + Efi_memory_map_size);
  struct Case {
    const char *name;
    unsigned long long blocked;  // offset in RAM of a page already taken, 0 for none
    unsigned long long record;   // the record's offset in RAM
    unsigned claims;
  } cases[] = {
      {"NothingBehind", 0, 4096, 1},
      {"FirstPageBehindTaken", 4096, 8192, 2},
      {"PageAfterTheRecordTaken", 4096 + record_size, 4096, 1},
      {"LastPageOfTheRecordTaken", record_size, record_size + 4096, 2},
  };
  // The tree takes the page at offset 0, so the record would lie from 4096 to 4096 + record_size -
  // 1 and its last page starts at record_size. A page taken there pushes the record behind it, to
  // record_size + 4096; one taken at 4096 + record_size is just past the record and changes
  // nothing.
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    give_tree(dw_uart_tree());
    init_board();
    Internal_module_list list;
    board.add_internal_modules(list);
    ASSERT_EQ(list.count, 2u);
    Host_ram ram(256 * 1024);
    unsigned long long base = reinterpret_cast<uintptr_t>(ram.bytes);
    if (c.blocked)
      regions_list.add(Region(base + c.blocked, base + c.blocked + 4095, ".taken", Region::Boot));
    // Created before the first entry is filled, so that it sees the claims of both modules.
    Recording_claims claims;
    q9util_q9mod_entry tree_entry{}, record_entry{};
    list.first->fill_entry(&tree_entry);
    list.first->next->fill_entry(&record_entry);
    EXPECT_EQ(tree_entry.start, base);
    EXPECT_EQ(record_entry.start, base + c.record);
    EXPECT_EQ(record_entry.end - record_entry.start, record_size);
    std::vector<Recorded_claim> expected;
    if (c.claims == 1) {
      // One range over the tree's page and the record, with an inclusive end.
      expected = {{base, base + 4096 + record_size - 1, Claim_use::Data, false}};
    } else {
      // With a page taken in between, a joint claim would cover memory that belongs to another
      // region, so each module gets its own.
      expected = {{base, base + 4095, Claim_use::Data, false},
                  {base + c.record, base + c.record + record_size - 1, Claim_use::Data, false}};
    }
    EXPECT_EQ(claims.calls, expected);
    EXPECT_EQ(le_read32(reinterpret_cast<unsigned char *>(record_entry.start) + handover::off_magic),
              handover::magic);
  }
}

TEST_F(Generic_platform_test, NoDevicetreeModuleWithoutAReadableTree) {
  Fdt_bytes damaged = dw_uart_tree();
  // One off in the last digit of the magic number, which is enough for the tree to be refused.
  put_be32(damaged, fdt::off_magic, 0xd00dfeee);
  for (bool with_tree : {false, true}) {
    SCOPED_TRACE(with_tree);
    efi_state.device_tree = nullptr;
    if (with_tree) give_tree(damaged);
    Platform_generic fresh{&efi_state, &firmware_console};
    fresh.replace_uart_registers(&uart);
    fresh.init();
    // Restored whatever init did, so that failures below print through the recording console.
    set_console_device(&console);
    Internal_module_list list;
    fresh.add_internal_modules(list);
    ASSERT_EQ(list.count, 1u) << "the firmware's record alone";
    ASSERT_NE(list.first, nullptr);
    EXPECT_STREQ(list.first->cmdline, "uefi");
    EXPECT_EQ(list.first->next, nullptr);
  }
}

TEST_F(Generic_platform_test, ADevicetreeWithoutRoomForItsCopyStopsTheBoot) {
  give_tree(dw_uart_tree());
  init_board();
  Internal_module_list list;
  board.add_internal_modules(list);
  ASSERT_EQ(list.count, 2u);
  // Empties the RAM list after the modules were added, so the search for a place fails when the
  // entry is filled.
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  q9util_q9mod_entry entry{};
  clear_output();
  EXPECT_REBOOT(list.first->fill_entry(&entry));
  // The size in the message is the tree's rounded up to a page, which is what the search asks for.
  EXPECT_NE(output().find("fatal: could not find free RAM for the devicetree: 4096 bytes"),
            std::string::npos)
      << output();
}

TEST_F(Generic_platform_test, RebootAsksTheFirmwareThenPsciAndWritesNoRegister) {
  install_efi_reset(efi_state);
  reset_events.clear();
  give_tree(dw_uart_tree());
  init_board();
  // Forgets the writes of init, so that the last check covers the reboot alone.
  uart.clear();
  board.reboot();
  ASSERT_EQ(fw.reset_calls.size(), 1u);
  EXPECT_EQ(fw.reset_calls[0], EfiResetCold);
  // The fake reset call returns, so the code goes on to its second way; the order of the events
  // shows the firmware was asked first.
  ASSERT_EQ(reset_events.size(), 2u);
  EXPECT_NE(reset_events[1].find("psci"), std::string::npos) << reset_events[1];
  EXPECT_TRUE(uart.writes().empty());
}

TEST_F(Generic_platform_test, TheFirmwaresMapVouchesForContiguousBytes) {
  const unsigned long long limit = 16 << 20;
  struct Case {
    const char *name;
    unsigned long long address;
    unsigned long long expected;
  };
  fw.memory_map.clear();
  // Out of order, as firmware may give them; a gap at 0x48000000.
  fw.add_memory(EfiBootServicesData, 0x47000000, 0x800);  // to 0x477fffff
  fw.add_memory(EfiConventionalMemory, 0x40000000, 0x7000);  // to 0x46ffffff
  fw.add_memory(EfiACPIReclaimMemory, 0x47800000, 0x10);     // to 0x4780ffff
  fw.add_memory(EfiConventionalMemory, 0x48001000, 0x10);
  // From 0x477ff000 one page is left in its entry and 0x10 pages follow in the next, so 0x1000 +
  // 0x10000 = 0x11000, up to the gap. The entry at 0x40000000 holds 112 MiB and is cut to the
  // limit of 16 MiB. Address 0x48000000 lies one page below the last entry, so the map says
  // nothing about it and the limit stands.
  const Case cases[] = {
      {"to the end of one entry", 0x4780f000, 0x1000},
      {"across entries that follow each other", 0x477ff000, 0x11000},
      {"at most the limit", 0x40000000, limit},
      {"an address no entry holds: the limit", 0x48000000, limit},
  };
  Efi_memory_map map;
  ASSERT_TRUE(read_efi_memory_map(&fw.boot_services, &map));
  for (Case const &c : cases) EXPECT_EQ(efi_bytes_from(map, c.address, limit), c.expected) << c.name;
  // A limit of zero wins over the page that the map does hold there.
  EXPECT_EQ(efi_bytes_from(map, 0x4780f000, 0), 0u);
  // The pointer form gives the same answer with a map, and accepts null when none could be read.
  EXPECT_EQ(efi_mapped_bytes(&map, 0x4780f000, limit), 0x1000u);
  EXPECT_EQ(efi_mapped_bytes(nullptr, 0x4780f000, limit), limit) << "no map: the limit";
}

}  // namespace
