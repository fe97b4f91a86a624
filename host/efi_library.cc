// gnu-efi's library calls that the loader makes, for a host run: answered
// by the current firmware model (efi_firmware.h), which records them.
#include <string.h>

#include "efi_firmware.h"

extern "C" VOID InitializeLib(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  host::Efi_firmware &fw = *host::current_efi_firmware();
  ++fw.initialize_calls;
  fw.initialized_handle = image_handle;
  fw.initialized_table = system_table;
}

extern "C" UINTN Print(const CHAR16 *fmt, ...) {
  std::u16string s;
  for (const CHAR16 *p = fmt; *p; ++p) s.push_back(char16_t(*p));
  host::current_efi_firmware()->prints.push_back(s);
  return s.size();
}

// As gnu-efi does it: a search of the configuration table of the system
// table given to InitializeLib; the result is written only when found.
extern "C" EFI_STATUS LibGetSystemConfigurationTable(EFI_GUID *guid, VOID **table) {
  EFI_SYSTEM_TABLE *st = host::current_efi_firmware()->initialized_table;
  for (UINTN i = 0; st && i < st->NumberOfTableEntries; ++i) {
    if (memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof *guid) == 0) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
