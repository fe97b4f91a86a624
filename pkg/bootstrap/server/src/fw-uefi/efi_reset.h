// The reset through the firmware: its ResetSystem service, and when that
// returns, PSCI SYSTEM_RESET through the conduit the firmware names.
// Layer: platform and board [loader_platform].
#pragma once

#include "../reset.h"
#include "efi_state.h"

class Efi_reset : public Firmware_reset {
public:
  void reset() override;

  // The firmware's record: its system table and the ACPI root pointer,
  // which efi_init looks up after installing the reset.
  Efi_state const *state = nullptr;
};

extern Efi_reset efi_reset;

// Makes efi_reset, working from state, the loader's firmware reset.
void install_efi_reset(Efi_state const &state);
