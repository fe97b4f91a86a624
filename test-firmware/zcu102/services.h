// The UEFI services the firmware provides, each in the file of its job;
// system_table.cc puts them into the tables.
#pragma once

#include <efi.h>

#include "fw.h"

// With the trace flag, each call of a provided service (but the console's
// character traffic) prints one line: name, key argument, status.
inline EFI_STATUS traced(const char *service, uint64_t argument, EFI_STATUS status) {
  if (params.flags & FW_FLAG_TRACE_SERVICES)
    print("fw: trace: %s(0x%lx) -> 0x%lx\n", service, argument, status);
  return status;
}

inline uint64_t guid_tag(const EFI_GUID *g) { return g ? g->Data1 : 0; }

inline bool same_guid(const EFI_GUID *a, const EFI_GUID &b) { return memcmp(a, &b, sizeof b) == 0; }

// console_services.cc
EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *s);
EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key);

// handles.cc: the handle database. Handles are the addresses of these
// objects.
struct Handle {
  const char *what;
};
extern Handle image_handle_object, console_handle, key_event;
void register_protocols(void *loaded_image, void *conout, void *conin);
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *protocol, void **interface);
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, void *,
                                UINTN *buffer_size, EFI_HANDLE *buffer);
EFI_STATUS EFIAPI locate_protocol(EFI_GUID *protocol, void *registration, void **interface);

// pool.cc
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer);
EFI_STATUS EFIAPI free_pool(void *buffer);

// memory_map.cc
EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version);
EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory);
EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

// watchdog.cc
EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout_seconds, UINT64, UINTN, CHAR16 *);

// variables.cc
EFI_STATUS EFIAPI get_variable(CHAR16 *name, EFI_GUID *vendor_guid, UINT32 *, UINTN *data_size,
                               void *);

// reset.cc
EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size,
                               CHAR16 *data);
