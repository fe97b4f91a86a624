// The installed firmware hooks.
// Layer: support [loader_support].
#include "firmware_hooks.h"

// Forwards the loader's memory claims to the one installed object; while this is null, claiming
// and settling do nothing.
static Memory_claims *memory_claims;

void set_memory_claims(Memory_claims *claims) { memory_claims = claims; }

void claim_memory(unsigned long long begin, unsigned long long end, Claim_use use) {
  if (memory_claims && begin <= end) memory_claims->claim(begin, end, use);
}

void settle_memory_claims() {
  if (memory_claims) memory_claims->settle();
}
