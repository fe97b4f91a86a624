// The wait counts the generic timer's physical count, which runs at
// CNTFRQ_EL0 ticks a second whatever the processor's clock.
// Layer: platform and board [loader_platform].
#include "delay.h"

namespace {

uint64_t counter() {
  uint64_t v;
  asm volatile("isb\n\tmrs %0, cntpct_el0\n\tyield" : "=r"(v) : : "memory");
  return v;
}

uint64_t frequency() {
  uint64_t v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

}  // namespace

// Without a frequency no count is the goal: the polls alone end the wait.
void delay_microseconds(unsigned long us) {
  if (uint64_t hz = frequency())
    poll_counter(counter, delay_ticks(hz, us), delay_poll_bound(us));
  else
    poll_counter(counter, ~0ull, polls_without_frequency);
}
