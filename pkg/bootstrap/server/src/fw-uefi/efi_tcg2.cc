// The firmware's TPM through EFI_TCG2_PROTOCOL.
// Layer: platform and board [loader_platform].
#include "efi_tcg2.h"

#include <string.h>

#include "../include/le_bytes.h"

// Records measurements through the firmware's TPM protocol and builds a copy of its event log that
// lasts past the exit from boot services. Looking the protocol up comes first: extend and
// hand_over_log use the found pointer unchecked, and efi_tcg2_measurer gives out the shared object
// only when there is one. hand_over_log then copies the log into the caller's record and keeps
// pointers to that record and to the final events table. append_final_events works from those two
// pointers alone, and does nothing if either is null.
Efi_tcg2 efi_tcg2;

namespace {

// One event at a time: the header and the longest description, in static
// storage (the firmware copies the event into its log).
union Event_storage {
  tcg2::Event event;
  unsigned char bytes[tcg2::event_data_offset + measure::description_room];
};
Event_storage event_storage;
EFI_SYSTEM_TABLE *installed_system_table;

// The description is cut to description_room - 1 bytes and stored without a terminator, so its
// length shows only in Size: 5 characters give 18 + 5 = 23. The next call overwrites the returned
// event.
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

bool Efi_tcg2::locate(EFI_SYSTEM_TABLE *system_table) {
  if (located_) return protocol_ != nullptr;
  // Set before the lookup, so a failure is remembered too and later calls return false without
  // asking the firmware again.
  located_ = true;
  system_table_ = system_table;
  EFI_BOOT_SERVICES *boot_services = system_table->BootServices;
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

namespace {

// Bytes of the log's whole events from its start through the one at
// last_offset, at most room; *cut when an event does not fit or cannot be read.
size_t log_bytes(const unsigned char *log, uint64_t last_offset, size_t room, bool *cut) {
  size_t at = measure::event1_size(log, room);
  if (!at) {
    *cut = true;
    return 0;
  }
  // last_offset is where the last event starts, hence <=. With a first event of 100 bytes, a
  // second of 50 and last_offset 100, the loop runs once and returns 150.
  while (at <= last_offset) {
    size_t size = measure::event2_size(log + at, room - at);
    if (!size) {
      *cut = true;
      break;
    }
    at += size;
  }
  return at;
}

const unsigned char *final_events_table(EFI_SYSTEM_TABLE const *system_table) {
  const EFI_GUID guid = Q9_EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
  for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE const &t = system_table->ConfigurationTable[i];
    if (memcmp(&t.VendorGuid, &guid, sizeof guid) == 0)
      return static_cast<const unsigned char *>(t.VendorTable);
  }
  return nullptr;
}

}  // namespace

void Efi_tcg2::hand_over_log(unsigned char *record) {
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  status_ = protocol_->GetEventLog(protocol_, tcg2::log_format_tcg_2, &location, &last, &truncated);
  // Leaving here keeps record_ null, which turns append_final_events into a no-op; the last test
  // also keeps last - location from wrapping.
  if (EFI_ERROR(status_) || !location || last < location) return;
  final_table_ = final_events_table(system_table_);
  record_ = record;
  size_t room = size_t(le_read64(record + tpm_log::off_room));
  bool cut = false;
  auto const *log = reinterpret_cast<const unsigned char *>(location);
  size_t size = log_bytes(log, last - location, room, &cut);
  memcpy(record + tpm_log::off_log, log, size);
  le_write64(record + tpm_log::off_size, size);
  le_write32(record + tpm_log::off_final_noted,
             final_table_ ? uint32_t(le_read64(final_table_ + 8)) : 0);
  uint32_t flags = tpm_log::F_log;
  if (truncated) flags |= tpm_log::F_truncated;
  if (cut) flags |= tpm_log::F_cut;
  le_write32(record + tpm_log::off_flags, flags);
}

// The table's events are walked from its start: the noted ones skipped,
// the later ones copied behind the log while they fit.
void Efi_tcg2::append_final_events() {
  if (!record_ || !final_table_) return;
  uint64_t count = le_read64(final_table_ + 8);
  uint32_t noted = le_read32(record_ + tpm_log::off_final_noted);
  size_t room = size_t(le_read64(record_ + tpm_log::off_room));
  size_t size = size_t(le_read64(record_ + tpm_log::off_size));
  uint32_t flags = le_read32(record_ + tpm_log::off_flags) | tpm_log::F_final;
  const unsigned char *event = final_table_ + measure::final_table_header_size;
  uint32_t appended = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Bounded by the record's size rather than the room left, so a noted event can still be
    // stepped over when the record is nearly full.
    size_t length = measure::event2_size(event, tpm_log::record_size);
    // With count 5 and noted 3, events 0 to 2 are skipped and 3 and 4 copied. The first that does
    // not fit ends the walk, so the record has no hole in its sequence.
    if (!length || (i >= noted && length > room - size)) {
      flags |= tpm_log::F_cut;
      break;
    }
    if (i >= noted) {
      memcpy(record_ + tpm_log::off_log + size, event, length);
      size += length;
      ++appended;
    }
    event += length;
  }
  le_write64(record_ + tpm_log::off_size, size);
  le_write32(record_ + tpm_log::off_final_appended, appended);
  le_write32(record_ + tpm_log::off_flags, flags);
}

Measurer *efi_tcg2_measurer(EFI_SYSTEM_TABLE *system_table) {
  return efi_tcg2.locate(system_table) ? &efi_tcg2 : nullptr;
}

void install_efi_tcg2(EFI_SYSTEM_TABLE *system_table) { installed_system_table = system_table; }

// Null until install_efi_tcg2 has supplied a system table.
Measurer *efi_tcg2_measurer() {
  return installed_system_table ? efi_tcg2_measurer(installed_system_table) : nullptr;
}
