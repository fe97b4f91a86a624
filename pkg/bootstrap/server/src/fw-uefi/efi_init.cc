// Start-up of the firmware layer.
// Layer: platform and board [loader_platform].
#include "efi_state.h"

#include <stdio.h>

#include "../firmware_regions.h"
#include "../support.h"
#include "efi_claims.h"
#include "efi_console.h"
#include "efi_memory_map.h"
#include "efi_reset.h"
#include "efi_tcg2.h"

Efi_state efi_state;

namespace {

// UCS-2 text for Print; char16_t literals have the firmware's width on every
// build, unlike L"" without -fshort-wchar.
const CHAR16 *ucs2(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

const EFI_GUID acpi_20_table_guid = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10_table_guid = ACPI_TABLE_GUID;
const EFI_GUID device_tree_guid = EFI_DTB_TABLE_GUID;

bool find_config_table(EFI_GUID guid, void **table) {
  return LibGetSystemConfigurationTable(&guid, table) == EFI_SUCCESS;
}

// The boot manager armed a watchdog before starting the loader; the loader
// keeps the boot services, so the firmware would reset the machine under
// the kernel, or during a wait for a key. Done before the greeting, so
// that firmware which reports it does so ahead of the loader's lines.
EFI_STATUS disable_watchdog(EFI_BOOT_SERVICES *boot_services) {
  return boot_services->SetWatchdogTimer(0, 0, 0, nullptr);
}

void warn_about_watchdog(EFI_STATUS status) {
  if (EFI_ERROR(status))
    printf("  WARNING: the firmware's watchdog could not be disabled (status %lx).\n",
           (unsigned long)status);
}

}  // namespace

void efi_init(Efi_state &state, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  state.image_handle = image_handle;
  state.system_table = system_table;
  InitializeLib(image_handle, system_table);
  EFI_STATUS watchdog = disable_watchdog(system_table->BootServices);
  Print(ucs2(u"EFI Q9::Bootstrap\n\r"));
  set_console_device(&efi_console);
  warn_about_watchdog(watchdog);
  protect_loader_stack(reinterpret_cast<unsigned long long>(__builtin_frame_address(0)));
  state.own_image = efi_own_image(system_table->BootServices, image_handle);
  protect_firmware_memory(system_table->BootServices, &state.own_image);
  install_efi_claims(system_table->BootServices);
  install_efi_reset(state);
  install_efi_tcg2(system_table);

  if (!find_config_table(device_tree_guid, &state.device_tree)) state.device_tree = nullptr;
  if (find_config_table(acpi_20_table_guid, &state.rsdp)) return;
  if (find_config_table(acpi_10_table_guid, &state.rsdp)) return;
  state.rsdp = nullptr;
  Print(ucs2(u"No RSDP found in EFI system table\n\r"));
}
