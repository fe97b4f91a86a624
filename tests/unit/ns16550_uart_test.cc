// The 16550 driver against a recording register block, at each access
// width: every register access has the width the description gives.
// Register numbers and bits are written out as numbers so that a wrong
// constant in the driver shows up here.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/drivers/ns16550_uart.h"

namespace {

// Drives Ns16550_uart through its public calls and compares the register accesses logged by
// Recording_register_block, in order, with lists written by hand. The fixture's attach clears the
// log of what attaching wrote; a test then scripts the values that reads give, of which the last
// one repeats, makes its calls and checks the log. The fixture's parameter is the access width in
// bytes, and rd and wr put the matching bit count into the expected entries. Offset 0 is receive,
// transmit or divisor low, depending on direction and Line Control.
constexpr unsigned long RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, FCR = 2, LCR = 3, LSR = 5;
constexpr uint32_t LSR_DR = 0x01, LSR_THRE = 0x20, LSR_TEMT = 0x40;
// Reads of Line Status in one wait before it gives up: 10 ms or more.
constexpr unsigned long bound = 200000;

using Log = std::vector<Reg_access>;

class Ns16550_test : public ::testing::TestWithParam<unsigned> {
protected:
  unsigned bits() const { return GetParam() == 4 ? 32 : GetParam() == 2 ? 16 : 8; }
  Reg_access rd(unsigned long reg, uint32_t v) const { return {Reg_access::Read, bits(), reg, v}; }
  Reg_access wr(unsigned long reg, uint32_t v) const { return {Reg_access::Write, bits(), reg, v}; }
  // A failed ASSERT leaves just this helper, so the test body would go on after it.
  void attach() {
    ASSERT_TRUE(uart.attach(&regs));
    regs.clear();
  }

  Recording_register_block regs;
  Ns16550_uart uart{1843200, uint8_t(GetParam())};
};

TEST_P(Ns16550_test, AttachOnlyTurnsTheInterruptsOff) {
  EXPECT_TRUE(uart.attach(&regs));
  EXPECT_EQ(regs.log, (Log{wr(IER, 0)}));
}

TEST_P(Ns16550_test, SetModeWaitsForTheShifterThenWritesTheDivisor) {
  attach();
  // The first answer has THRE without TEMT: the holding register is empty but a byte is still
  // being shifted out, and a new rate would garble it. Of the writes expected below, 0x83 is 8N1
  // (0x03) with the divisor latch bit 0x80, which turns offsets 0 and 1 into the divisor until
  // 0x03 puts them back.
  regs.script(LSR, {LSR_THRE, LSR_THRE | LSR_TEMT});
  EXPECT_TRUE(uart.set_mode(3, 115200));
  // 1843200 / (16 * 115200) = 1.
  EXPECT_EQ(regs.log, (Log{rd(LSR, LSR_THRE), rd(LSR, LSR_THRE | LSR_TEMT), wr(LCR, 0x83),
                           wr(DLL, 1), wr(DLM, 0), wr(LCR, 0x03), wr(FCR, 0x07)}));
}

TEST_P(Ns16550_test, SetModeRoundsTheDivisorAndRefusesWhatDoesNotFit) {
  const struct {
    uint32_t clock, baud;
    bool set;
    uint32_t divisor;
  } cases[] = {
      {24000000, 115200, true, 13},   // 13.02
      {50000000, 115200, true, 27},   // 27.13
      {48000000, 9600, true, 313},    // 312.5 rounds up
      {1843200, 1, false, 0},          // 115200 > 0xffff
      {1843200, 1000000, false, 0},    // rounds to 0
      {0, 115200, false, 0},           // no clock: the rate stays
      {1843200, 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.clock) + " Hz, " + std::to_string(c.baud) + " baud");
    attach();
    uart.ref_clock = c.clock;
    regs.script(LSR, {LSR_TEMT});
    EXPECT_EQ(uart.set_mode(0, c.baud), c.set);
    // A divisor of 313 is 0x139, written as 0x39 and 0x01. A refused rate leaves the log empty, so
    // it's rejected before the wait for the transmitter.
    if (c.set)
      EXPECT_EQ(regs.writes(), (Log{wr(LCR, 0x83), wr(DLL, c.divisor & 0xff), wr(DLM, c.divisor >> 8),
                                    wr(LCR, 0x03), wr(FCR, 0x07)}));
    else
      EXPECT_TRUE(regs.log.empty());
  }
}

TEST_P(Ns16550_test, ASetModeIntoAStuckTransmitterGoesOnAfterTheBound) {
  attach();
  regs.script(LSR, {0});
  // The 200000 reads are counted but not logged.
  regs.log_reads = false;
  EXPECT_TRUE(uart.set_mode(0, 115200));
  EXPECT_EQ(regs.reads[LSR], bound);
  EXPECT_EQ(regs.writes().size(), 5u);
}

TEST_P(Ns16550_test, CharReadyAndReadFollowDataReady) {
  attach();
  regs.script(LSR, {LSR_THRE});
  EXPECT_FALSE(uart.char_ready());
  EXPECT_EQ(uart.read_char(false), -1);
  // One look at Line Status per call and none at offset 0, where a read would take a byte from the
  // receiver.
  EXPECT_EQ(regs.log, (Log{rd(LSR, LSR_THRE), rd(LSR, LSR_THRE)}));
  regs.clear();
  regs.script(LSR, {LSR_DR});
  regs.script(RBR, {0xab});
  EXPECT_EQ(uart.read_char(false), 0xab);
  EXPECT_EQ(regs.log, (Log{rd(LSR, LSR_DR), rd(RBR, 0xab)}));
}

TEST_P(Ns16550_test, ReadKeepsOnlyTheByteOfAWideRegister) {
  attach();
  regs.script(LSR, {LSR_DR});
  // Unmasked, this value would come back as a negative int, as "no byte" does.
  regs.script(RBR, {0xffffff41});
  EXPECT_EQ(uart.read_char(false), 0x41);
}

TEST_P(Ns16550_test, BlockingReadPollsUntilAByteArrives) {
  attach();
  regs.script(LSR, {0, 0, 0, LSR_DR});
  regs.script(RBR, {'q'});
  EXPECT_EQ(uart.read_char(true), 'q');
  EXPECT_EQ(regs.reads[LSR], 4u);
  EXPECT_TRUE(regs.writes().empty());
}

TEST_P(Ns16550_test, WriteWaitsForAnEmptyHoldingRegisterPerByte) {
  attach();
  regs.script(LSR, {0, LSR_THRE});
  // The second byte is negative where char is signed; it has to reach THR as 0xff, not
  // sign-extended to the wider register.
  EXPECT_EQ(uart.write("a\xff", 2, true), 2);
  EXPECT_EQ(regs.log, (Log{rd(LSR, 0), rd(LSR, LSR_THRE), wr(THR, 'a'), rd(LSR, LSR_THRE),
                           wr(THR, 0xff)}));
  regs.clear();
  EXPECT_EQ(uart.write("abc", 0, false), 0);
  EXPECT_TRUE(regs.log.empty());
}

TEST_P(Ns16550_test, NonBlockingWriteStopsAtTheFirstByteWithoutRoom) {
  attach();
  regs.script(LSR, {LSR_THRE, LSR_THRE, 0});
  EXPECT_EQ(uart.write("abcd", 4, false), 2);
  EXPECT_EQ(regs.writes(), (Log{wr(THR, 'a'), wr(THR, 'b')}));
  EXPECT_EQ(regs.reads[LSR], 3u) << "one look at Line Status per byte";
}

// Line Status without THRE for reads reads, then with it.
std::deque<uint32_t> stuck_for(unsigned long reads) {
  std::deque<uint32_t> s(reads, 0);
  s.push_back(LSR_THRE);
  return s;
}

TEST_P(Ns16550_test, BlockingWriteWaitsOneBoundedWaitForRoomThenGivesUp) {
  const struct {
    const char *what;
    unsigned long stuck_reads;
    int sent;
  } cases[] = {
      {"room at the wait's last read: the byte goes", bound - 1, 2},
      {"no room throughout the wait: given up before the byte", bound, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    attach();
    regs.script(LSR, stuck_for(c.stuck_reads));
    regs.log_reads = false;
    EXPECT_EQ(uart.write("pq", 2, true), c.sent);
    // After bound - 1 reads in vain the 200000th lets p go, and one more finds room for q: 200001.
    // In the other case the write gives up on p after 200000 reads and doesn't start a wait for q.
    EXPECT_EQ(regs.reads[LSR], c.sent ? bound + 1 : bound);
    EXPECT_EQ(regs.writes(), c.sent ? (Log{wr(THR, 'p'), wr(THR, 'q')}) : Log{});
    regs.log_reads = true;
  }
}

TEST_P(Ns16550_test, ReceiveInterruptOnOffAndNothingToAcknowledge) {
  attach();
  EXPECT_TRUE(uart.set_rx_irq(true));
  EXPECT_TRUE(uart.set_rx_irq(false));
  uart.ack_rx_irq();  // reading the bytes clears it
  uart.detach();      // the firmware's console keeps working
  EXPECT_EQ(regs.log, (Log{wr(IER, 1), wr(IER, 0)}));
}

INSTANTIATE_TEST_SUITE_P(Widths, Ns16550_test, ::testing::Values(1u, 2u, 4u),
                         [](const auto &info) { return "io_width" + std::to_string(info.param); });

TEST(Ns16550_width_test, AWidthOtherThanTwoOrFourIsByteAccess) {
  for (uint8_t width : {uint8_t(0), uint8_t(3), uint8_t(8)}) {
    Recording_register_block regs;
    // The clock of 0 doesn't matter here, as attaching sets no rate.
    Ns16550_uart uart(0, width);
    uart.attach(&regs);
    EXPECT_EQ(regs.log, (Log{w8(IER, 0)})) << int(width);
  }
}

}  // namespace
