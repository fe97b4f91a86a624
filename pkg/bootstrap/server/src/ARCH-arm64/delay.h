// A bounded wait on the processor's generic timer.
// Layer: platform and board [loader_platform].
#pragma once

// Returns after about us microseconds; on a timer that reports no
// frequency, after a fixed number of polls instead.
void delay_microseconds(unsigned long us);
