// The wait counts the generic timer's physical count, which runs at
// CNTFRQ_EL0 ticks a second whatever the processor's clock.
// Layer: platform and board [loader_platform].
#include "delay.h"

#include <stdint.h>

namespace {

uint64_t counter() {
  uint64_t v;
  asm volatile("isb\n\tmrs %0, cntpct_el0" : "=r"(v) : : "memory");
  return v;
}

uint64_t frequency() {
  uint64_t v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

// Used when the firmware left CNTFRQ_EL0 at 0; some millions of polls are
// a fraction of a second on any core this runs on.
constexpr uint64_t polls_without_frequency = 1ull << 24;

}  // namespace

void delay_microseconds(unsigned long us) {
  uint64_t hz = frequency();
  uint64_t ticks = hz ? hz / 1000000 * us + (hz % 1000000) * us / 1000000 : 0;
  uint64_t start = counter();
  for (uint64_t polls = 0; hz ? counter() - start < ticks : polls < polls_without_frequency;
       ++polls)
    asm volatile("yield" ::: "memory");
}
