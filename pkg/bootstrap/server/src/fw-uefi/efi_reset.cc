// The reset through the firmware.
// Layer: platform and board [loader_platform].
#include "efi_reset.h"

#include "../ARCH-arm64/psci.h"
#include "../include/firmware_tables_layout.h"

Efi_reset efi_reset;

void install_efi_reset(Efi_state const &state) {
  efi_reset.state = &state;
  set_firmware_reset(&efi_reset);
}

// The runtime services outlive ExitBootServices, so this serves before and
// after the exit; a firmware whose ResetSystem comes back still has its
// PSCI implementation below it.
void Efi_reset::reset() {
  EFI_SYSTEM_TABLE *st = state->system_table;
  if (EFI_RUNTIME_SERVICES *rt = st->RuntimeServices)
    rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  Psci_conduit conduit = psci_conduit(current_exception_level(), state->device_tree, state->rsdp);
  psci_call(conduit, psci::system_reset);
}
