// The bounded polling loop behind delay_microseconds; the counter it reads
// is the board's (delay.target.cc) or a test's.
// Layer: platform and board [loader_platform].
#include "delay.h"

namespace {

constexpr uint64_t polls_per_microsecond = 1000;

}  // namespace

uint64_t delay_ticks(uint64_t hz, unsigned long us) {
  return hz / 1000000 * us + (hz % 1000000) * us / 1000000;
}

uint64_t delay_poll_bound(unsigned long us) {
  return polls_per_microsecond * us;
}

uint64_t poll_counter(uint64_t (*read_counter)(), uint64_t ticks, uint64_t max_polls) {
  uint64_t start = read_counter();
  uint64_t polls = 0;
  while (polls < max_polls && read_counter() - start < ticks) {
    ++polls;
    asm volatile("" ::: "memory");
  }
  return polls;
}
