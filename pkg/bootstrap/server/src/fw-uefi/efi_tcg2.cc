// The firmware's TPM through EFI_TCG2_PROTOCOL.
// Layer: platform and board [loader_platform].
#include "efi_tcg2.h"

#include <string.h>

Efi_tcg2 efi_tcg2;

namespace {

// One event at a time: the header and the longest description, in static
// storage (the firmware copies the event into its log).
union Event_storage {
  tcg2::Event event;
  unsigned char bytes[tcg2::event_data_offset + measure::description_room];
};
Event_storage event_storage;
EFI_BOOT_SERVICES *installed_boot_services;

tcg2::Event *fill_event(unsigned pcr, const char *description) {
  size_t length = strnlen(description, measure::description_room - 1);
  tcg2::Event *e = &event_storage.event;
  e->Size = UINT32(tcg2::event_data_offset + length);
  e->Header.HeaderSize = sizeof(tcg2::Event_header);
  e->Header.HeaderVersion = tcg2::event_header_version;
  e->Header.PCRIndex = pcr;
  e->Header.EventType = measure::ev_ipl;
  memcpy(event_storage.bytes + tcg2::event_data_offset, description, length);
  return e;
}

}  // namespace

bool Efi_tcg2::locate(EFI_BOOT_SERVICES *boot_services) {
  if (located_) return protocol_ != nullptr;
  located_ = true;
  EFI_GUID guid = Q9_EFI_TCG2_PROTOCOL_GUID;
  void *found = nullptr;
  if (EFI_ERROR(boot_services->LocateProtocol(&guid, nullptr, &found))) found = nullptr;
  protocol_ = static_cast<tcg2::Protocol *>(found);
  return protocol_ != nullptr;
}

bool Efi_tcg2::extend(unsigned pcr, const void *data, unsigned long size,
                      const char *description) {
  status_ = protocol_->HashLogExtendEvent(protocol_, 0,
                                          reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), size,
                                          fill_event(pcr, description));
  return !EFI_ERROR(status_);
}

Measurer *efi_tcg2_measurer(EFI_BOOT_SERVICES *boot_services) {
  return efi_tcg2.locate(boot_services) ? &efi_tcg2 : nullptr;
}

void install_efi_tcg2(EFI_BOOT_SERVICES *boot_services) { installed_boot_services = boot_services; }

Measurer *efi_tcg2_measurer() {
  return installed_boot_services ? efi_tcg2_measurer(installed_boot_services) : nullptr;
}
