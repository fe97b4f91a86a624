// The ZynqMP board: UART description, console set-up, reset, its entry in
// the platform table, and the memory-mapped register access.
#include <string.h>

#include <string>
#include <vector>

#include "fakes/fake_phys.h"
#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/boot_lists.h"
#include "pkg/bootstrap/server/src/drivers/register_block.h"
#include "pkg/bootstrap/server/src/include/le_bytes.h"
#include "pkg/bootstrap/server/src/plat-zynqmp/platform_zynqmp.h"
#include "support/loader_test.h"
#include "support/test_platform.h"

extern "C" Platform_arm *const __start_platform_table[];
extern "C" Platform_arm *const __stop_platform_table[];

namespace {

constexpr unsigned long CR = 0x00, MR = 0x04, ISR = 0x14, BRGR = 0x18, SR = 0x2c, FIFO = 0x30,
                        BDIV = 0x34;
// Both bits set describe an idle UART: nothing left to send and no key received.
constexpr uint32_t SR_RXEMPTY = 0x02, SR_TEMPTY = 0x08;

using Log = std::vector<Reg_access>;

// Gives each test a board of its own whose UART and reset registers are recordings, so that
// register traffic can be compared access by access and no real address is touched.
class Zynqmp_test : public Loader_test {
protected:
  void SetUp() override {
    Loader_test::SetUp();
    // init waits for the transmitter to drain before it resets the UART; the scripted status lets
    // that wait end.
    uart_regs.script(SR, {SR_TEMPTY | SR_RXEMPTY});
    board.replace_register_blocks(&uart_regs, &reset_regs);
  }

  // Declared before board, so they are destroyed after it and the board's pointers to them stay
  // valid for its whole life.
  Recording_register_block uart_regs, reset_regs;
  Platform_zynqmp board;
};

TEST_F(Zynqmp_test, InitBringsTheUartUpAt115200) {
  board.init();
  // The divisors give the rate in the test's name: 99648000 Hz / (173 * (4 + 1)) = 115200.
  // Divisors and mode are written twice, and the order of all eight writes is part of the check.
  EXPECT_EQ(uart_regs.writes(),
            (Log{w32(CR, 0x03), w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20), w32(CR, 0x14),
                 w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20)}));
  // The wait for the firmware's last bytes reads, and only before the reset.
  ASSERT_FALSE(uart_regs.log.empty());
  EXPECT_EQ(uart_regs.log.front(), r32(SR, SR_TEMPTY | SR_RXEMPTY));
  EXPECT_TRUE(reset_regs.log.empty());
}

TEST_F(Zynqmp_test, DescribesTheUartForTheKernel) {
  unsigned char kernel_uart[kopts::uart_size];
  memset(kernel_uart, 0x5a, sizeof kernel_uart);  // every byte is written
  board.kernel_uart(kernel_uart);
  // Multi-byte fields are little-endian: 00 82 f0 05 reads as 0x05f08200, which is 99648000, and
  // 00 c2 01 00 as 0x0001c200, which is 115200.
  const unsigned char expected[28] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // not the board's: zero
      0x00, 0x82, 0xf0, 0x05,                          // 99648000 Hz
      0x00, 0xc2, 0x01, 0x00,                          // 115200 baud
      0x35, 0x00,                                      // interrupt 53
      0x00,                                            // register shift
      0x02,                                            // memory-mapped
      0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00,  // 0xff000000
  };
  // Comparing byte by byte lets a failure name the offset of the wrong field.
  for (size_t i = 0; i < sizeof expected; ++i)
    EXPECT_EQ(kernel_uart[i], expected[i]) << "byte " << i;
  EXPECT_EQ(board.kernel_uart_flags(), 0x700000u);
}

TEST_F(Zynqmp_test, AfterInitTheConsoleIsTheBoardUart) {
  board.init();
  Serial_device *uart = get_console_device();
  ASSERT_NE(uart, nullptr);
  // The fixture's recording console was attached before init, so a non-null device alone would not
  // show that the board replaced it.
  EXPECT_NE(uart, static_cast<Serial_device *>(&console));
  // Drops the eight set-up writes, leaving only what printf causes.
  uart_regs.clear();

  // printf reaches the UART FIFO with a carriage return before the line feed.
  printf("ok\n");
  fflush(stdout);
  EXPECT_EQ(uart_regs.writes(), (Log{w32(FIFO, 'o'), w32(FIFO, 'k'), w32(FIFO, '\r'),
                                     w32(FIFO, '\n')}));
  EXPECT_EQ(console.out, "") << "nothing went to the previous console";

  // A second init attaches the same UART again.
  uart_regs.clear();
  board.init();
  EXPECT_EQ(get_console_device(), uart);
  // The same eight writes as the first time: a repeated init programs the UART in full again.
  EXPECT_EQ(uart_regs.writes().size(), 8u);
}

TEST_F(Zynqmp_test, PanicPromptAndKeyGoThroughTheUart) {
  board.init();
  uart_regs.clear();
  // Room to send, and a key waiting in the receive FIFO.
  uart_regs.script(SR, {SR_TEMPTY});
  // This key is answered by the UART; the one queued in the fixture's console must stay unread.
  uart_regs.script(FIFO, {'y'});
  EXPECT_REBOOT(panic("stop %d", 7));

  std::string sent;
  // Picks the bytes sent out of the log, leaving aside writes to other registers.
  for (const Reg_access &w : uart_regs.writes())
    if (w.offset == FIFO) sent += char(w.value);
  EXPECT_EQ(sent, std::string("stop 7\r\n") + reboot_tail());
  EXPECT_EQ(uart_regs.reads[FIFO], 1u) << "one key read";
  EXPECT_EQ(console.keys.size(), 1u) << "the previous console was not asked";
}

// The unlock has to come first, as the control registers ignore writes while locked. Comparing the
// whole log, not just writes(), also shows that nothing is read.
TEST_F(Zynqmp_test, RebootUnlocksThenResetsTheProcessorSystem) {
  board.reboot();
  EXPECT_EQ(reset_regs.log, (Log{w32(0x008, 0xdf0d), w32(0x200, 1)}));
  EXPECT_TRUE(uart_regs.log.empty());
}

// A board that looks at the RAM list when its after_ram_scan runs.
class Ram_watching_board : public Platform_zynqmp {
public:
  // Copies what it sees at the time of the call, so the test can tell whether the probe ran before
  // the hook. The end is taken only from a non-empty list, as begin() refers to no region
  // otherwise.
  void after_ram_scan() override {
    ++calls;
    ram_regions = ram_list.end() - ram_list.begin();
    if (ram_regions) ram_end = ram_list.begin()->end();
  }
  int calls = 0;
  long ram_regions = 0;
  unsigned long long ram_end = 0;
};

TEST_F(Zynqmp_test, SetupRamProbesTheRamThenCallsAfterRamScan) {
  // fake_phys and ram_list are globals that outlive the fixture, so they are set up here and put
  // back at the end of the test.
  fake_phys.reset();
  fake_phys.ram_size = 1ull << 30;
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
  Ram_watching_board b;
  b.setup_ram();
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.ram_regions, 1) << "the probe had entered the RAM";
  // Region ends are inclusive: 1 GiB of RAM from address 0 ends at 0x3fffffff.
  EXPECT_EQ(b.ram_end, (1ull << 30) - 1);
  EXPECT_NE(output().find("Memory size is 1024MB"), std::string::npos) << output();
  fake_phys.reset();
  ram_list.init(ram_list_storage, ram_list_storage + Ram_list_slots, "RAM");
}

TEST_F(Zynqmp_test, TheBoardIsInThePlatformTableAndApplies) {
  // Uses the global board, since that is the object the table refers to, not the fixture's own.
  // The recordings must be in place before select_platform, which runs init on the board it picks.
  zynqmp_platform.replace_register_blocks(&uart_regs, &reset_regs);
  select_platform();
  EXPECT_EQ(current_platform, static_cast<Platform_arm *>(&zynqmp_platform));
  EXPECT_EQ(uart_regs.writes().size(), 8u) << "init ran once";
  EXPECT_EQ(zynqmp_platform.kernel_type, EL_Support::Unknown);
  // The global board lives on after this test while the recordings do not, so it must let go of
  // them.
  zynqmp_platform.replace_register_blocks(nullptr, nullptr);
  current_platform = &platform;
}

// Runs with registers packed (shift 0) and four bytes apart (shift 2): register 8 lies at byte 8,
// then at byte 32, so the 64-byte window holds every access.
TEST(Mmio_register_block_test, EachAccessHasItsWidthAtBasePlusShiftedOffset) {
  for (uint8_t shift : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "shift " << int(shift));
    alignas(8) unsigned char window[64];
    // The 0xcc fill marks untouched bytes, so a write wider than asked shows up next to its
    // target.
    memset(window, 0xcc, sizeof window);
    Mmio_register_block regs(reinterpret_cast<unsigned long>(window), shift);
    auto at = [&](unsigned long r) { return window + (r << shift); };

    EXPECT_EQ(regs.reg_address(3), reinterpret_cast<unsigned long>(at(3)));

    regs.write32(8, 0x11223344);
    EXPECT_EQ(le_read32(at(8)), 0x11223344u);
    regs.write16(4, 0xabcd5566);  // low 16 bits only
    EXPECT_EQ(le_read16(at(4)), 0x5566u);
    // A 32-bit write would have left 0xcd here, the third byte of the value in little-endian
    // order.
    EXPECT_EQ(at(4)[2], 0xcc);
    regs.write8(2, 0x1ff);  // low 8 bits only
    EXPECT_EQ(at(2)[0], 0xff);
    // A 16-bit write of 0x1ff would have left 0x01 here.
    EXPECT_EQ(at(2)[1], 0xcc);

    EXPECT_EQ(regs.read32(8), 0x11223344u);
    // The low half of the value written above, as the register's first two bytes are 44 33.
    EXPECT_EQ(regs.read16(8), 0x3344u) << "zero-extended";
    EXPECT_EQ(regs.read8(2), 0xffu) << "zero-extended";
    EXPECT_EQ(window[0], 0xcc) << "register 0 untouched";
  }
}

}  // namespace
