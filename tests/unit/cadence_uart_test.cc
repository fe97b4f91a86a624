// The Cadence UART driver against a recording register block. Register
// offsets are written out as numbers so that a wrong constant in the driver
// shows up here.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/drivers/cadence_uart.h"

namespace {

// The tests script what the status and FIFO registers answer, call one driver operation and
// compare the recorded accesses with the expected ones, in order. Most start with attach_idle,
// which attaches the UART and clears the log, so that only the operation under test is recorded.
// When a script runs out, its last value keeps answering, which is how a stuck device is played.
// Tests that poll up to a bound switch off the logging of reads and use the read counters instead.
constexpr unsigned long CR = 0x00, MR = 0x04, IER = 0x08, IDR = 0x0c, ISR = 0x14, BRGR = 0x18,
                        RXWM = 0x20, SR = 0x2c, FIFO = 0x30, BDIV = 0x34;
constexpr uint32_t SR_RXEMPTY = 0x02, SR_TEMPTY = 0x08, SR_TFUL = 0x10, SR_TACTIVE = 0x800;
// Status reads made by one wait that never succeeds, both in attach and in a blocking write.
constexpr unsigned long bound = 3000001;

using Log = std::vector<Reg_access>;

class Cadence_uart_test : public ::testing::Test {
protected:
  // A UART that is attached and idle, with the log of attach cleared.
  void attach_idle() {
    // Empty and not active, so the drain wait of attach ends with its first read.
    regs.script(SR, {SR_TEMPTY});
    ASSERT_TRUE(uart.attach(&regs));
    // Also resets the read counters, so that later counts leave out the reads of attach.
    regs.clear();
  }

  Recording_register_block regs;
  // The reference clock in Hz, from which attach derives its divisors for 115200 baud: 99648000 /
  // 115200 = 865, and 865 / 5 = 173.
  Cadence_uart uart{99648000};
};

TEST_F(Cadence_uart_test, AttachResetsProgramsAndEnablesAnIdleUart) {
  regs.script(SR, {SR_TEMPTY});
  EXPECT_TRUE(uart.attach(&regs));
  // The order matters: drain, reset, program the rate and the line format, and only then enable. A
  // BDIV value of 4 divides by 5.
  EXPECT_EQ(regs.log, (Log{r32(SR, SR_TEMPTY), w32(CR, 0x03), w32(BDIV, 4), w32(BRGR, 173),
                           w32(MR, 0x20), w32(CR, 0x14)}));
}

// Before the reset, attach waits for what the firmware still sends: it
// reads Channel Status (and nothing else) until the transmitter is empty and
// idle, at most as often as write waits for room.
struct Drain_case {
  const char *what;
  std::deque<uint32_t> status;
  unsigned long status_reads;
};

// Lets GoogleTest print the case by its description instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const Drain_case &c) { return os << c.what; }

class Attach_drain_test : public Cadence_uart_test,
                          public ::testing::WithParamInterface<Drain_case> {};

TEST_P(Attach_drain_test, ReadsOnlyStatusBeforeTheReset) {
  const Drain_case &c = GetParam();
  regs.script(SR, c.status);
  // The bounded cases read the status about three million times. The reads are still counted, but
  // not stored one by one.
  regs.log_reads = false;
  // True even when the transmitter never drains: the wait is bounded and attach then goes on with
  // the reset.
  EXPECT_TRUE(uart.attach(&regs));
  EXPECT_EQ(regs.reads[SR], c.status_reads);
  // reads has one entry for each register read, so a size of 1 rules out every register but the
  // status.
  EXPECT_EQ(regs.reads.size(), 1u) << "only Channel Status is read";
  EXPECT_EQ(regs.log, (Log{w32(CR, 0x03), w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20),
                           w32(CR, 0x14)}));
}

// In the second case the reads find the FIFO full, then partly filled, then twice empty with the
// shifter still active, and the fifth ends the wait. The generator numbers the cases because the
// descriptions contain spaces and punctuation, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Attach_drain_test,
    ::testing::Values(
        Drain_case{"idle at once", {SR_TEMPTY}, 1},
        Drain_case{"fifo drains, then the last byte leaves the shifter",
                   {SR_TFUL, 0, SR_TEMPTY | SR_TACTIVE, SR_TEMPTY | SR_TACTIVE, SR_TEMPTY},
                   5},
        Drain_case{"receive bits do not matter", {SR_TEMPTY | SR_RXEMPTY}, 1},
        Drain_case{"never empty: bounded", {0}, bound},
        Drain_case{"empty but always active: bounded", {SR_TEMPTY | SR_TACTIVE}, bound}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// writes is compared with the whole log, so set_mode must not read a register either.
struct Mode_case {
  uint32_t ref_clock;
  uint32_t mode;
  uint32_t baud;
  Log writes;
};

std::ostream &operator<<(std::ostream &os, const Mode_case &c) {
  return os << c.ref_clock << " Hz, mode " << c.mode << ", " << c.baud << " baud";
}

class Set_mode_test : public Cadence_uart_test, public ::testing::WithParamInterface<Mode_case> {};

TEST_P(Set_mode_test, ProgramsDividerGeneratorAndLineFormat) {
  const Mode_case &c = GetParam();
  attach_idle();
  // Changed after attach, which has already used the constructor's clock, so set_mode must take
  // the current value.
  uart.ref_clock = c.ref_clock;
  EXPECT_TRUE(uart.set_mode(c.mode, c.baud));
  EXPECT_EQ(regs.log, c.writes);
}

// For 100 MHz, 100000000 / 115200 gives 868, and 868 / 5 gives 173. For 50 MHz the steps give 434
// and 86. The fractions are dropped each time, not rounded.
INSTANTIATE_TEST_SUITE_P(
    Cases, Set_mode_test,
    ::testing::Values(
        // 99648000 / (173 * 5) is exactly 115200.
        Mode_case{99648000, 0, 115200, {w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20)}},
        // The mode argument is not used: always 8N1.
        Mode_case{99648000, 3, 115200, {w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20)}},
        // Both divisions truncate: 99648000 / 9600 = 10380, / 5 = 2076.
        Mode_case{99648000, 0, 9600, {w32(BDIV, 4), w32(BRGR, 2076), w32(MR, 0x20)}},
        Mode_case{100000000, 0, 115200, {w32(BDIV, 4), w32(BRGR, 173), w32(MR, 0x20)}},
        Mode_case{50000000, 0, 115200, {w32(BDIV, 4), w32(BRGR, 86), w32(MR, 0x20)}},
        // Without a reference clock only the line format is set.
        Mode_case{0, 0, 115200, {w32(MR, 0x20)}}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The last case sets every bit except receive-empty, so no other status bit may influence the
// answer.
TEST_F(Cadence_uart_test, CharReadyFollowsTheReceiveEmptyBit) {
  attach_idle();
  const struct {
    uint32_t status;
    bool ready;
  } cases[] = {{SR_RXEMPTY, false}, {SR_RXEMPTY | SR_TFUL, false}, {0, true}, {SR_TFUL, true},
               {~SR_RXEMPTY, true}};
  for (const auto &c : cases) {
    regs.script(SR, {c.status});
    EXPECT_EQ(uart.char_ready(), c.ready) << std::hex << "status 0x" << c.status;
  }
}

TEST_F(Cadence_uart_test, ReadCharWithoutByteReturnsMinusOneAndClearsNothing) {
  attach_idle();
  regs.script(SR, {SR_RXEMPTY});
  EXPECT_EQ(uart.read_char(false), -1);
  // The FIFO must not be read while it is empty, and the trigger status stays as it was.
  EXPECT_EQ(regs.log, (Log{r32(SR, SR_RXEMPTY)}));
}

TEST_F(Cadence_uart_test, ReadCharWithByteClearsTriggerStatusThenReadsFifo) {
  attach_idle();
  regs.script(SR, {0});
  regs.script(FIFO, {'k'});
  EXPECT_EQ(uart.read_char(false), 'k');
  // The trigger status is cleared before the FIFO is read. With the opposite order, a byte
  // arriving between the two steps could have its status cleared with it.
  EXPECT_EQ(regs.log, (Log{r32(SR, 0), w32(ISR, 1), r32(FIFO, 'k')}));
}

TEST_F(Cadence_uart_test, ReadCharReturnsTheFifoWordAsRead) {
  attach_idle();
  regs.script(SR, {0});
  // Wider than a byte on purpose: the driver neither masks nor sign-extends the word, so the
  // caller gets 0x1ff.
  regs.script(FIFO, {0x1ff});
  EXPECT_EQ(uart.read_char(false), 0x1ff);
}

TEST_F(Cadence_uart_test, BlockingReadCharPollsUntilAByteArrives) {
  attach_idle();
  regs.script(SR, {SR_RXEMPTY, SR_RXEMPTY, SR_RXEMPTY, 0});
  regs.script(FIFO, {'x'});
  EXPECT_EQ(uart.read_char(true), 'x');
  // Three empty reads and the one that sees the byte. The status is not read again before the FIFO
  // is.
  EXPECT_EQ(regs.reads[SR], 4u);
  EXPECT_EQ(regs.writes(), (Log{w32(ISR, 1)}));
}

// Not even the status is read, so a length of zero cannot wait.
TEST_F(Cadence_uart_test, WriteOfNothingTouchesNoRegister) {
  attach_idle();
  for (bool blocking : {true, false}) {
    EXPECT_EQ(uart.write("abc", 0, blocking), 0);
    EXPECT_TRUE(regs.log.empty());
  }
}

// 0xff must arrive as 0xff and not as 0xffffffff where char is signed. The newline goes out
// unchanged, with no carriage return added.
TEST_F(Cadence_uart_test, WriteSendsEveryByteZeroExtended) {
  attach_idle();
  for (bool blocking : {true, false}) {
    regs.clear();
    EXPECT_EQ(uart.write("a\xff\n", 3, blocking), 3);
    EXPECT_EQ(regs.writes(), (Log{w32(FIFO, 'a'), w32(FIFO, 0xff), w32(FIFO, '\n')}));
  }
}

TEST_F(Cadence_uart_test, NonBlockingWriteStopsAtTheFirstByteWithoutRoom) {
  attach_idle();
  // Two status reads per byte sent (room check, wait); full at the third byte.
  regs.script(SR, {0, 0, 0, 0, SR_TFUL});
  // The result counts the bytes sent, so the caller can go on from there. The third byte costs one
  // status read and no wait.
  EXPECT_EQ(uart.write("abcd", 4, false), 2);
  EXPECT_EQ(regs.log, (Log{r32(SR, 0), r32(SR, 0), w32(FIFO, 'a'), r32(SR, 0), r32(SR, 0),
                           w32(FIFO, 'b'), r32(SR, SR_TFUL)}));
}

TEST_F(Cadence_uart_test, NonBlockingWriteIntoAFullFifoSendsNothing) {
  attach_idle();
  regs.script(SR, {SR_TFUL});
  EXPECT_EQ(uart.write("ab", 2, false), 0);
  EXPECT_TRUE(regs.writes().empty());
}

TEST_F(Cadence_uart_test, BlockingWriteWaitsForRoom) {
  attach_idle();
  regs.script(SR, {SR_TFUL, SR_TFUL, SR_TFUL, 0});
  EXPECT_EQ(uart.write("z", 1, true), 1);
  // A blocking write reads the status once per attempt, without the separate room check of the
  // non-blocking one.
  EXPECT_EQ(regs.log, (Log{r32(SR, SR_TFUL), r32(SR, SR_TFUL), r32(SR, SR_TFUL), r32(SR, 0),
                           w32(FIFO, 'z')}));
}

TEST_F(Cadence_uart_test, BlockingWriteIntoAStuckFifoGivesUpAfterTheBound) {
  attach_idle();
  regs.script(SR, {SR_TFUL});
  regs.log_reads = false;
  // Here giving up means to stop waiting, not to stop sending: each byte is written to the FIFO
  // after its own full wait, and the result still counts both.
  EXPECT_EQ(uart.write("pq", 2, true), 2);
  EXPECT_EQ(regs.reads[SR], 2 * bound);
  EXPECT_EQ(regs.log, (Log{w32(FIFO, 'p'), w32(FIFO, 'q')}));
}

// A UART that may be given up (the generic platform's): each byte waits
// one bounded wait for room at most; the first that finds none ends the
// write, unsent.
TEST_F(Cadence_uart_test, AWriteThatMayGiveUpStopsAtTheFirstByteWithoutRoomInOneWait) {
  // The status reads allowed to one wait after give_up_when_full.
  constexpr unsigned long give_up_bound = 200000;
  struct Case {
    const char *what;
    unsigned long full_reads;  // status reads that find the FIFO full first; ~0: every one
    int sent;
    unsigned long status_reads;
  };
  // With 199999 full reads, the 200000th finds room for the first byte and one more read serves
  // the second: 200001 in all. With 200000 full reads the wait ends just before the read that
  // would have found room, and nothing is sent.
  const Case cases[] = {
      {"room at once", 0, 2, 2},
      {"room on the last allowed read", give_up_bound - 1, 2, give_up_bound + 1},
      {"room one read too late", give_up_bound, 0, give_up_bound},
      {"never room", ~0ul, 0, give_up_bound},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    attach_idle();
    uart.give_up_when_full();
    // ~0 cannot serve as a length, so the "never room" case scripts one full status, which then
    // repeats.
    std::deque<uint32_t> status(c.full_reads == ~0ul ? 1 : c.full_reads, SR_TFUL);
    // From here on there is room, also for the second byte.
    if (c.full_reads != ~0ul) status.push_back(0);
    regs.script(SR, status);
    regs.log_reads = false;
    EXPECT_EQ(uart.write("pq", 2, true), c.sent);
    EXPECT_EQ(regs.reads[SR], c.status_reads);
    EXPECT_EQ(regs.log, c.sent ? (Log{w32(FIFO, 'p'), w32(FIFO, 'q')}) : Log{});
    // The register block is shared by all the cases, so the next one starts with logging on again.
    regs.log_reads = true;
  }
}

TEST_F(Cadence_uart_test, AWriteThatMayGiveUpSendsTheBytesBeforeTheOneWithoutRoom) {
  attach_idle();
  uart.give_up_when_full();
  regs.script(SR, {0, SR_TFUL});
  regs.log_reads = false;
  EXPECT_EQ(uart.write("pqr", 3, true), 1);
  // One read for 'p', then a whole wait for 'q', which ends the write. 'r' gets no wait of its
  // own.
  EXPECT_EQ(regs.reads[SR], 1 + 200000u);
  EXPECT_EQ(regs.log, (Log{w32(FIFO, 'p')}));
}

TEST_F(Cadence_uart_test, DetachDisablesReceiverAndTransmitter) {
  attach_idle();
  uart.detach();
  // A single write to the control register; detach does not wait for the transmitter to drain.
  EXPECT_EQ(regs.log, (Log{w32(CR, 0x28)}));
}

TEST_F(Cadence_uart_test, AckRxIrqClearsTheTriggerStatus) {
  attach_idle();
  uart.ack_rx_irq();
  EXPECT_EQ(regs.log, (Log{w32(ISR, 1)}));
}

// The log fixes the order: trigger level, then clearing of all pending status, then the enable
// register. Status left from before is thus gone when the interrupt is armed.
TEST_F(Cadence_uart_test, SetRxIrqSetsTriggerClearsPendingAndArmsOrDisarms) {
  const struct {
    bool on;
    Log writes;
  } cases[] = {
      {true, {w32(RXWM, 1), w32(ISR, 0xffffffff), w32(IER, 1)}},
      // Interrupt Enable only sets mask bits; the disable register clears it.
      {false, {w32(RXWM, 1), w32(ISR, 0xffffffff), w32(IER, 0), w32(IDR, 1)}},
  };
  attach_idle();
  for (const auto &c : cases) {
    regs.clear();
    EXPECT_TRUE(uart.set_rx_irq(c.on));
    EXPECT_EQ(regs.log, c.writes) << "on=" << c.on;
  }
}

}  // namespace
