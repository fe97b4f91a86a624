/*
 * Replaces the delay and the PSCI call with lines in one shared list, so nothing waits or resets
 * and a test can compare the whole sequence.
 */
#include "fake_reset.h"

#include <stdio.h>

#include "pkg/bootstrap/server/src/ARCH-arm64/delay.h"
#include "pkg/bootstrap/server/src/ARCH-arm64/psci.h"

std::vector<std::string> reset_events;

void delay_microseconds(unsigned long us) { reset_events.push_back("delay " + std::to_string(us)); }

void psci_call(Psci_conduit conduit, uint32_t function) {
  char line[40];
  snprintf(line, sizeof line, "psci %s 0x%x", conduit == Psci_conduit::Hvc ? "hvc" : "smc",
           function);
  reset_events.push_back(line);
}
