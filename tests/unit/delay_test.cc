// The reset's wait: it ends after its counts on a moving counter, and after
// its poll bound on one that is frozen or never reaches the goal.
#include <gtest/gtest.h>

#include "pkg/bootstrap/server/src/ARCH-arm64/delay.h"

namespace {

uint64_t now;
uint64_t step;

uint64_t fake_counter() {
  uint64_t v = now;
  now += step;
  return v;
}

struct Poll_case {
  const char *what;
  uint64_t start, step, ticks, max_polls, polls;
};

TEST(Delay, PollsUntilTheCountsPassOrTheBoundIsReached) {
  const Poll_case cases[] = {
      {"a moving counter ends the wait", 0, 1, 100, 1000, 99},
      {"a fast counter ends it sooner", 0, 10, 100, 1000, 9},
      {"a frozen counter ends at the bound", 5, 0, 100, 1000, 1000},
      {"a count that wraps still measures the difference", ~0ull - 3, 1, 10, 1000, 9},
      {"no counts: no polls", 0, 1, 0, 1000, 0},
      {"no polls allowed: none made", 0, 0, 100, 0, 0},
  };
  for (const Poll_case &c : cases) {
    now = c.start;
    step = c.step;
    EXPECT_EQ(poll_counter(fake_counter, c.ticks, c.max_polls), c.polls) << c.what;
  }
}

TEST(Delay, TicksAreExactForCommonTimerFrequencies) {
  EXPECT_EQ(delay_ticks(100000000, 100000), 10000000u);  // 100 MHz, 100 ms
  EXPECT_EQ(delay_ticks(19200000, 100000), 1920000u);    // 19.2 MHz
  EXPECT_EQ(delay_ticks(62500000, 3), 187u);             // 62.5 MHz, rounded down
  EXPECT_EQ(delay_ticks(0, 100000), 0u);
}

TEST(Delay, ThePollBoundLiesBeyondTheWaitOnAMovingCounter) {
  // A poll takes more than a nanosecond, so a counter that moves is never
  // cut short by the bound: at one count per poll of a 1 GHz timer the
  // counts end the wait first.
  now = 0;
  step = 1;
  uint64_t ticks = delay_ticks(1000000000, 100000);
  EXPECT_EQ(poll_counter(fake_counter, ticks, delay_poll_bound(100000)), ticks - 1);
  now = 0;
  step = 0;
  EXPECT_EQ(poll_counter(fake_counter, ticks, delay_poll_bound(100000)), delay_poll_bound(100000));
}

}  // namespace
