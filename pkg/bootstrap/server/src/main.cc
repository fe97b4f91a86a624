// The loader's entry, called by gnu-efi's start-up stub once the image has
// relocated itself.
// Layer: boot driver [loader_core].
#include "ARCH-arm64/platform.h"
#include "boot_modules.h"
#include "constructors.h"
#include "fw-uefi/efi_state.h"
#include "runtime.h"
#include "startup.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  record_start_counter();
  init_thread_pointer();

  Constructor_table tables[constructor_table_count];
  link_constructor_tables(tables);
  run_constructor_tables(tables, constructor_table_count);

  efi_init(efi_state, image_handle, system_table);
  select_platform();
  init_modules_infos(selected_platform());
  startup(loader_cmdline());

  return EFI_SUCCESS;
}
