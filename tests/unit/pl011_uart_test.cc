// The PL011 driver against a recording register block. Register offsets
// and bits are written out as numbers so that a wrong constant in the
// driver shows up here.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/drivers/pl011_uart.h"

namespace {

constexpr unsigned long DR = 0x00, FR = 0x18, IBRD = 0x24, FBRD = 0x28, LCR_H = 0x2c, CR = 0x30,
                        IMSC = 0x38, ICR = 0x44;
constexpr uint32_t FR_BUSY = 0x08, FR_RXFE = 0x10, FR_TXFF = 0x20, FR_TXFE = 0x80;
constexpr uint32_t CR_ENABLED = 0x301;  // UARTEN, TXE, RXE
// Reads of the flag register in one wait before it gives up: 10 ms or more.
constexpr unsigned long bound = 200000;

using Log = std::vector<Reg_access>;

class Pl011_uart_test : public ::testing::Test {
protected:
  // A UART the firmware left enabled, attached, with the log cleared.
  void attach_in_use() {
    regs.script(CR, {CR_ENABLED});
    ASSERT_TRUE(uart.attach(&regs));
    regs.clear();
  }

  Recording_register_block regs;
  Pl011_uart uart{24000000};
};

TEST_F(Pl011_uart_test, AttachLeavesAUartInUseAsTheFirmwareSetItUp) {
  regs.script(CR, {CR_ENABLED});
  EXPECT_TRUE(uart.attach(&regs));
  EXPECT_EQ(regs.log, (Log{r32(CR, CR_ENABLED)}));
}

TEST_F(Pl011_uart_test, AttachWithoutAClockTouchesNoRegister) {
  // An SBSA UART has no control register to ask; one described without a
  // clock is left as it is, enabled or not.
  Pl011_uart sbsa(0);
  EXPECT_TRUE(sbsa.attach(&regs));
  EXPECT_TRUE(regs.log.empty());
  EXPECT_FALSE(sbsa.set_mode(0, 115200));
  EXPECT_TRUE(regs.log.empty());
}

TEST_F(Pl011_uart_test, AttachProgramsAndEnablesADisabledUartWithAKnownClock) {
  regs.script(CR, {0});
  regs.script(FR, {FR_TXFE});
  EXPECT_TRUE(uart.attach(&regs));
  // 24 MHz / (16 * 115200) = 13.0208: 13 and 1/64ths of 1.33, rounded to 1.
  EXPECT_EQ(regs.log, (Log{r32(CR, 0), r32(FR, FR_TXFE), r32(CR, 0), w32(CR, 0), w32(IBRD, 13),
                           w32(FBRD, 1), w32(LCR_H, 0x70), w32(CR, 0), w32(CR, CR_ENABLED)}));
}

struct Mode_case {
  uint32_t clock;
  uint32_t baud;
  bool set;
  uint32_t ibrd, fbrd;
};

std::ostream &operator<<(std::ostream &os, const Mode_case &c) {
  return os << c.clock << " Hz, " << c.baud << " baud";
}

class Pl011_set_mode_test : public Pl011_uart_test, public ::testing::WithParamInterface<Mode_case> {};

TEST_P(Pl011_set_mode_test, WaitsIdleThenSetsTheRateWithTheUartStopped) {
  const Mode_case &c = GetParam();
  attach_in_use();
  uart.ref_clock = c.clock;
  regs.script(CR, {CR_ENABLED});
  regs.script(FR, {FR_BUSY, FR_BUSY, FR_TXFE});
  EXPECT_EQ(uart.set_mode(3, c.baud), c.set);
  if (!c.set) {
    EXPECT_TRUE(regs.log.empty());
    return;
  }
  EXPECT_EQ(regs.log, (Log{r32(FR, FR_BUSY), r32(FR, FR_BUSY), r32(FR, FR_TXFE), r32(CR, CR_ENABLED),
                           w32(CR, 0x300), w32(IBRD, c.ibrd), w32(FBRD, c.fbrd), w32(LCR_H, 0x70),
                           w32(CR, CR_ENABLED)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pl011_set_mode_test,
    ::testing::Values(Mode_case{24000000, 115200, true, 13, 1},
                      // 48 MHz: 26.0417 -> 26 + 3/64.
                      Mode_case{48000000, 115200, true, 26, 3},
                      Mode_case{24000000, 9600, true, 156, 16},
                      // 3 GHz at 1 baud does not fit in the 16-bit integer part.
                      Mode_case{3000000000u, 1, false, 0, 0},
                      // A rate above clock / 16 gives an integer part of 0.
                      Mode_case{1000000, 115200, false, 0, 0},
                      Mode_case{24000000, 0, false, 0, 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(Pl011_uart_test, CharReadyAndReadFollowTheReceiveEmptyFlag) {
  attach_in_use();
  regs.script(FR, {FR_RXFE});
  EXPECT_FALSE(uart.char_ready());
  EXPECT_EQ(uart.read_char(false), -1);
  EXPECT_EQ(regs.log, (Log{r32(FR, FR_RXFE), r32(FR, FR_RXFE)}));
  regs.clear();
  regs.script(FR, {0});
  regs.script(DR, {0x400 | 'k'});  // with a break error bit
  EXPECT_TRUE(uart.char_ready());
  EXPECT_EQ(uart.read_char(false), 'k');
  EXPECT_EQ(regs.log, (Log{r32(FR, 0), r32(FR, 0), r32(DR, 0x400 | 'k')}));
}

TEST_F(Pl011_uart_test, BlockingReadPollsUntilAByteArrives) {
  attach_in_use();
  regs.script(FR, {FR_RXFE, FR_RXFE, 0});
  regs.script(DR, {'x'});
  EXPECT_EQ(uart.read_char(true), 'x');
  EXPECT_EQ(regs.reads[FR], 3u);
  EXPECT_TRUE(regs.writes().empty());
}

TEST_F(Pl011_uart_test, WriteSendsEveryByteZeroExtended) {
  attach_in_use();
  for (bool blocking : {true, false}) {
    regs.clear();
    EXPECT_EQ(uart.write("a\xff", 2, blocking), 2);
    EXPECT_EQ(regs.writes(), (Log{w32(DR, 'a'), w32(DR, 0xff)}));
  }
  regs.clear();
  EXPECT_EQ(uart.write("abc", 0, false), 0);
  EXPECT_TRUE(regs.log.empty());
}

TEST_F(Pl011_uart_test, NonBlockingWriteStopsAtTheFirstByteWithoutRoom) {
  attach_in_use();
  regs.script(FR, {0, FR_TXFF});
  EXPECT_EQ(uart.write("abc", 3, false), 1);
  EXPECT_EQ(regs.log, (Log{r32(FR, 0), w32(DR, 'a'), r32(FR, FR_TXFF)}));
}

TEST_F(Pl011_uart_test, BlockingWriteWaitsForRoom) {
  attach_in_use();
  regs.script(FR, {FR_TXFF, FR_TXFF, 0});
  EXPECT_EQ(uart.write("z", 1, true), 1);
  EXPECT_EQ(regs.log, (Log{r32(FR, FR_TXFF), r32(FR, FR_TXFF), r32(FR, 0), w32(DR, 'z')}));
}

// The flag register with TXFF for reads reads, then without.
std::deque<uint32_t> full_for(unsigned long reads) {
  std::deque<uint32_t> s(reads, FR_TXFF);
  s.push_back(0);
  return s;
}

TEST_F(Pl011_uart_test, BlockingWriteWaitsOneBoundedWaitForRoomThenGivesUp) {
  const struct {
    const char *what;
    unsigned long full_reads;
    int sent;
  } cases[] = {
      {"room at the wait's last read: the byte goes", bound - 1, 2},
      {"full throughout the wait: given up before the byte", bound, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    attach_in_use();
    regs.script(FR, full_for(c.full_reads));
    regs.log_reads = false;
    EXPECT_EQ(uart.write("pq", 2, true), c.sent);
    EXPECT_EQ(regs.reads[FR], c.sent ? bound + 1 : bound);
    EXPECT_EQ(regs.writes(), c.sent ? (Log{w32(DR, 'p'), w32(DR, 'q')}) : Log{});
    regs.log_reads = true;
  }
}

TEST_F(Pl011_uart_test, ReceiveInterruptMaskAndClear) {
  attach_in_use();
  EXPECT_TRUE(uart.set_rx_irq(true));
  EXPECT_TRUE(uart.set_rx_irq(false));
  uart.ack_rx_irq();
  // Receive and receive-timeout interrupts: a short burst sets only the latter.
  EXPECT_EQ(regs.log, (Log{w32(ICR, 0x7ff), w32(IMSC, 0x50), w32(ICR, 0x7ff), w32(IMSC, 0),
                           w32(ICR, 0x50)}));
}

TEST_F(Pl011_uart_test, DetachLeavesTheUartRunning) {
  attach_in_use();
  uart.detach();
  EXPECT_TRUE(regs.log.empty());
}

}  // namespace
