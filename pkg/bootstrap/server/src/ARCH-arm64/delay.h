// A bounded wait on the processor's generic timer.
// Layer: platform and board [loader_platform].
#pragma once

#include <stdint.h>

// Returns after about us microseconds. On a timer that reports no frequency,
// or whose count does not move, it returns after a bounded number of polls
// instead, so that no wait can last for ever.
void delay_microseconds(unsigned long us);

// The wait itself, for any counter: polls read_counter until ticks counts
// have passed or max_polls polls were made; returns the polls made.
uint64_t poll_counter(uint64_t (*read_counter)(), uint64_t ticks, uint64_t max_polls);

// The counts of a wait of us microseconds at hz counts a second, without
// overflow for any wait the loader makes.
uint64_t delay_ticks(uint64_t hz, unsigned long us);

// The polls of a wait on a timer that reports no frequency (the firmware
// left CNTFRQ_EL0 at 0): some millions are a fraction of a second on any
// core this runs on.
constexpr uint64_t polls_without_frequency = 1ull << 24;

// The poll bound of a wait of us microseconds: a poll (a barrier, a counter
// read and a yield) takes more than a nanosecond on every core, so the
// bound lies beyond the wait on a moving counter and ends it on a frozen one.
uint64_t delay_poll_bound(unsigned long us);
