// The generic platform's object in the platform table: the one platform of
// bootstrap-generic.efi.
// Layer: platform and board [loader_platform].
#include "../fw-uefi/efi_console.h"
#include "../fw-uefi/efi_state.h"
#include "platform_generic.h"

Platform_generic generic_platform(&efi_state, &efi_console);
PLATFORM_TABLE_ENTRY(generic_platform);
