// What the boot needs from the firmware beyond the console and the reset
// (reset.h): claims on the memory it places things in. The firmware layer
// installs them at start, as it installs the console; with nothing installed
// (host tests, a firmware without such services) claims change nothing.
// Layer: support [loader_support].
#pragma once

enum class Claim_use { Code, Data };

class Memory_claims {
public:
  virtual ~Memory_claims() {}
  // Takes [begin, end] (inclusive) from the firmware for the given use
  // before the loader writes there, so that the firmware neither hands it
  // out nor keeps code there from running. Ends the boot when the firmware
  // refuses memory it describes as free.
  virtual void claim(unsigned long long begin, unsigned long long end, Claim_use use) = 0;
  // Brings the protected ranges up to date with what the firmware may have
  // taken for itself during the claims since the last call. Called before
  // the ranges are consulted, not after every claim: reading the firmware's
  // map is the dearest thing a claim costs.
  virtual void settle() {}
};

void set_memory_claims(Memory_claims *claims);
void claim_memory(unsigned long long begin, unsigned long long end, Claim_use use);
void settle_memory_claims();
