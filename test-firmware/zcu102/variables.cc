// Runtime variables.
#include "services.h"

// The board keeps no variables the application could ask for.
EFI_STATUS EFIAPI get_variable(CHAR16 *name, EFI_GUID *vendor_guid, UINT32 *, UINTN *data_size,
                               void *) {
  bool bad = !name || !vendor_guid || !data_size;
  return traced("RuntimeServices.GetVariable", guid_tag(vendor_guid),
                bad ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
}
