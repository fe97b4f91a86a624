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

// The firmware's console before the loader has one: UCS-2 text, whose
// char16_t literals have the firmware's width on every build, unlike L""
// without -fshort-wchar. The text goes out as it is: its two lines end in
// "\r\n\r", which is what the boot logs show for them.
void firmware_print(EFI_SYSTEM_TABLE *system_table, const char16_t *text) {
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = system_table->ConOut;
  out->OutputString(out, reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(text)));
}

const EFI_GUID acpi_20_table_guid = ACPI_20_TABLE_GUID;
const EFI_GUID acpi_10_table_guid = ACPI_TABLE_GUID;
const EFI_GUID device_tree_guid = EFI_DTB_TABLE_GUID;

bool same_guid(EFI_GUID const &a, EFI_GUID const &b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// The first configuration table of the GUID; *table is left alone when
// there is none.
bool find_config_table(EFI_SYSTEM_TABLE const *system_table, EFI_GUID const &guid, void **table) {
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE const &entry = system_table->ConfigurationTable[i];
    if (same_guid(entry.VendorGuid, guid)) {
      *table = entry.VendorTable;
      return true;
    }
  }
  return false;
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
  EFI_STATUS watchdog = disable_watchdog(system_table->BootServices);
  firmware_print(system_table, u"EFI Q9::Bootstrap\r\n\r");
  set_console_device(&efi_console);
  warn_about_watchdog(watchdog);
  protect_loader_stack(reinterpret_cast<unsigned long long>(__builtin_frame_address(0)));
  state.own_image = efi_own_image(system_table->BootServices, image_handle);
  protect_firmware_memory(system_table->BootServices, &state.own_image);
  install_efi_claims(system_table->BootServices);
  install_efi_reset(state);
  install_efi_tcg2(system_table);

  if (!find_config_table(system_table, device_tree_guid, &state.device_tree))
    state.device_tree = nullptr;
  if (find_config_table(system_table, acpi_20_table_guid, &state.rsdp)) return;
  if (find_config_table(system_table, acpi_10_table_guid, &state.rsdp)) return;
  state.rsdp = nullptr;
  firmware_print(system_table, u"No RSDP found in EFI system table\r\n\r");
}
