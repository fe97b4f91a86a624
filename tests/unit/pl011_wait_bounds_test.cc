// The PL011's wait for an idle transmitter before a rate change, at its
// bound: a UART busy until the wait's last read and one busy throughout
// both take exactly the bound's reads, and the rate is set either way.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "fakes/recording_register_block.h"
#include "pkg/bootstrap/server/src/drivers/pl011_uart.h"

namespace {

constexpr unsigned long FR = 0x18, IBRD = 0x24, CR = 0x30;
constexpr uint32_t FR_BUSY = 0x08, FR_TXFE = 0x80;
constexpr uint32_t CR_ENABLED = 0x301;
constexpr unsigned long bound = 200000;  // reads of the flag register in one wait

std::deque<uint32_t> busy_for(unsigned long reads, bool then_idle) {
  std::deque<uint32_t> v(reads, FR_BUSY);
  v.push_back(then_idle ? FR_TXFE : FR_BUSY);
  return v;
}

TEST(Pl011_wait_bounds, TheIdleWaitBeforeARateChangeEndsAtItsBound) {
  struct Case {
    const char *what;
    unsigned long busy_reads;
    bool then_idle;
    unsigned long reads;
  } cases[] = {
      {"idle at the wait's last read", bound - 1, true, bound},
      {"busy throughout the wait", bound, false, bound},
      {"idle at once", 0, true, 1},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    Recording_register_block regs;
    Pl011_uart uart{24000000};
    regs.script(CR, {CR_ENABLED});
    ASSERT_TRUE(uart.attach(&regs));  // in use: left as it is
    regs.clear();
    regs.script(FR, busy_for(c.busy_reads, c.then_idle));
    regs.log_reads = false;
    EXPECT_TRUE(uart.set_mode(0, 115200));
    EXPECT_EQ(regs.reads[FR], c.reads);
    std::vector<Reg_access> w = regs.writes();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[1], w32(IBRD, 13));  // 24 MHz / (16 * 115200) = 13.02
  }
}

}  // namespace
