// The handle database: which protocol each handle carries, and the three
// services that search it.
#include "services.h"

// Answers protocol lookups from a small table whose rows pair a handle with a GUID and an
// interface pointer. Handles and GUIDs are fixed in the table, while register_protocols fills in
// the interfaces; before that call a matching lookup succeeds but yields null. The searches return
// a plain status, and the EFIAPI functions at the end pass it through traced.
Handle image_handle_object{"image"}, console_handle{"console"}, key_event{"WaitForKey event"};

namespace {

struct Protocol_entry {
  EFI_HANDLE handle;
  const EFI_GUID *guid;
  void *interface;
};
const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID text_output_guid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
const EFI_GUID text_input_guid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
// Row order matters: register_protocols fills the interfaces by index.
Protocol_entry protocols[] = {
    {&image_handle_object, &loaded_image_guid, nullptr},
    {&console_handle, &text_output_guid, nullptr},
    {&console_handle, &text_input_guid, nullptr},
};

EFI_STATUS find_protocol(EFI_HANDLE handle, EFI_GUID *protocol, void **interface) {
  if (!handle || !protocol || !interface)
    return EFI_INVALID_PARAMETER;
  for (const Protocol_entry &p : protocols) {
    // Handles are matched by address and not dereferenced, so an unknown pointer simply finds no
    // row.
    if (p.handle == handle && same_guid(protocol, *p.guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS find_handles(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, UINTN *buffer_size,
                        EFI_HANDLE *buffer) {
  if (!buffer_size || (type == ByProtocol && !protocol) || type == ByRegisterNotify)
    return EFI_INVALID_PARAMETER;
  // One slot per row is enough, as a row adds at most one handle.
  EFI_HANDLE found[sizeof protocols / sizeof protocols[0]];
  size_t count = 0;
  for (const Protocol_entry &p : protocols) {
    if (type == ByProtocol && !same_guid(protocol, *p.guid))
      continue;
    // The console has two rows but must be reported once: a search that is not by protocol passes
    // three rows and ends with count 2.
    bool seen = false;
    for (size_t i = 0; i < count; i++)
      seen |= found[i] == p.handle;
    if (!seen)
      found[count++] = p.handle;
  }
  if (count == 0)
    return EFI_NOT_FOUND;
  UINTN need = count * sizeof(EFI_HANDLE);
  // Read the caller's size before overwriting it; the needed size is reported even when the call
  // fails.
  UINTN room = *buffer_size;
  *buffer_size = need;
  if (room < need)
    return EFI_BUFFER_TOO_SMALL;
  // Checked after the size, so a query with size 0 and a null buffer gets EFI_BUFFER_TOO_SMALL and
  // the size to allocate.
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  memcpy(buffer, found, need);
  return EFI_SUCCESS;
}

// The first interface of the protocol on any handle (LocateProtocol):
// registrations are not kept, so a registration key finds nothing.
EFI_STATUS find_interface(EFI_GUID *protocol, void *registration, void **interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration)
    return EFI_NOT_FOUND;
  for (const Protocol_entry &p : protocols) {
    if (same_guid(protocol, *p.guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

void register_protocols(void *loaded_image, void *conout, void *conin) {
  protocols[0].interface = loaded_image;
  protocols[1].interface = conout;
  protocols[2].interface = conin;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *protocol, void **interface) {
  return traced("BootServices.HandleProtocol", guid_tag(protocol),
                find_protocol(handle, protocol, interface));
}

// The unnamed search key is ignored, since find_handles rejects ByRegisterNotify.
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *protocol, void *,
                                UINTN *buffer_size, EFI_HANDLE *buffer) {
  return traced("BootServices.LocateHandle", guid_tag(protocol),
                find_handles(type, protocol, buffer_size, buffer));
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *protocol, void *registration, void **interface) {
  return traced("BootServices.LocateProtocol", guid_tag(protocol),
                find_interface(protocol, registration, interface));
}
