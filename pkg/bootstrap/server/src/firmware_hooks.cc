// The installed firmware hooks.
#include "firmware_hooks.h"

static Memory_claims *memory_claims;
static Firmware_reset *reset_hook;

void set_memory_claims(Memory_claims *claims) { memory_claims = claims; }

void claim_memory(unsigned long long begin, unsigned long long end, Claim_use use) {
  if (memory_claims && begin <= end) memory_claims->claim(begin, end, use);
}

void settle_memory_claims() {
  if (memory_claims) memory_claims->settle();
}

void set_firmware_reset(Firmware_reset *reset) { reset_hook = reset; }

void firmware_reset() {
  if (reset_hook) reset_hook->reset();
}
