// Start-up of the firmware layer.
#include "efi_state.h"

#include "../support.h"
#include "efi_console.h"

Efi_state efi_state;

namespace {

// UCS-2 text for Print; char16_t literals have the firmware's width on every
// build, unlike L"" without -fshort-wchar.
const CHAR16 *ucs2(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

const EFI_GUID acpi_20_table_guid = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10_table_guid = ACPI_TABLE_GUID;

bool find_config_table(EFI_GUID guid, void **table) {
  return LibGetSystemConfigurationTable(&guid, table) == EFI_SUCCESS;
}

}  // namespace

void efi_init(Efi_state &state, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  state.image_handle = image_handle;
  state.system_table = system_table;
  InitializeLib(image_handle, system_table);
  Print(ucs2(u"EFI Q9::Bootstrap\n\r"));
  set_console_device(&efi_console);

  if (find_config_table(acpi_20_table_guid, &state.rsdp)) return;
  if (find_config_table(acpi_10_table_guid, &state.rsdp)) return;
  state.rsdp = nullptr;
  Print(ucs2(u"No RSDP found in EFI system table\n\r"));
}
