// The firmware's TPM: EFI_TCG2_PROTOCOL as the TCG defines it for UEFI
// (gnu-efi has no header for it), and the loader's measurer on top of
// HashLogExtendEvent.
// Layer: platform and board [loader_platform].
#pragma once

#include "../measured_boot.h"
#include "efi_api.h"

#define Q9_EFI_TCG2_PROTOCOL_GUID \
  { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } }
#define Q9_EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
  { 0x1e2ed096, 0x30e2, 0x4254, { 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25 } }

namespace tcg2 {

// EFI_TCG2_EVENT_LOG_FORMAT: the crypto-agile log (every bank's digest).
constexpr UINT32 log_format_tcg_2 = 0x2;
constexpr UINT16 event_header_version = 1;

#pragma pack(push, 1)
struct Event_header {
  UINT32 HeaderSize;  // of this header: 14
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
// EFI_TCG2_EVENT: Size counts everything, the event data included.
struct Event {
  UINT32 Size;
  Event_header Header;
  UINT8 Event[1];
};
#pragma pack(pop)
static_assert(sizeof(Event_header) == 14, "EFI_TCG2_EVENT_HEADER is packed");
constexpr size_t event_data_offset = 4 + sizeof(Event_header);

struct Protocol;
typedef EFI_STATUS(EFIAPI *Get_capability)(Protocol *self, void *capability);
typedef EFI_STATUS(EFIAPI *Get_event_log)(Protocol *self, UINT32 format,
                                           EFI_PHYSICAL_ADDRESS *location,
                                           EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
typedef EFI_STATUS(EFIAPI *Hash_log_extend_event)(Protocol *self, UINT64 flags,
                                                   EFI_PHYSICAL_ADDRESS data, UINT64 data_size,
                                                   Event *event);
typedef EFI_STATUS(EFIAPI *Submit_command)(Protocol *self, UINT32 input_size, UINT8 *input,
                                            UINT32 output_size, UINT8 *output);
typedef EFI_STATUS(EFIAPI *Get_active_pcr_banks)(Protocol *self, UINT32 *banks);
typedef EFI_STATUS(EFIAPI *Set_active_pcr_banks)(Protocol *self, UINT32 banks);
typedef EFI_STATUS(EFIAPI *Get_result_of_set_active_pcr_banks)(Protocol *self, UINT32 *present,
                                                                UINT32 *response);

// EFI_TCG2_PROTOCOL: its members in their order.
struct Protocol {
  Get_capability GetCapability;
  Get_event_log GetEventLog;
  Hash_log_extend_event HashLogExtendEvent;
  Submit_command SubmitCommand;
  Get_active_pcr_banks GetActivePcrBanks;
  Set_active_pcr_banks SetActivePcrBanks;
  Get_result_of_set_active_pcr_banks GetResultOfSetActivePcrBanks;
};

}  // namespace tcg2

// The loader's events through HashLogExtendEvent: EV_IPL, the description
// as the event's data, the firmware hashing the data in every active bank.
class Efi_tcg2 : public Measurer {
public:
  // Looks the protocol up once; false when the firmware offers none.
  bool locate(EFI_SYSTEM_TABLE *system_table);
  bool extend(unsigned pcr, const void *data, unsigned long size,
              const char *description) override;
  uint64_t status() const override { return status_; }
  // The last TCG2 call: GetEventLog in the crypto-agile format, its events
  // copied into the record (tpm_log layout) as far as they fit, and the
  // final events table's count noted.
  void hand_over_log(unsigned char *record) override;
  // After ExitBootServices: the final table's events beyond the noted count
  // appended to the record. Calls nothing, prints nothing.
  void append_final_events();
  tcg2::Protocol *protocol() const { return protocol_; }

private:
  bool located_ = false;
  EFI_SYSTEM_TABLE *system_table_ = nullptr;
  tcg2::Protocol *protocol_ = nullptr;
  EFI_STATUS status_ = EFI_SUCCESS;
  unsigned char *record_ = nullptr;          // once the log is handed over
  const unsigned char *final_table_ = nullptr;
};

// The firmware's TPM, or null when it offers none; located at the first call
// (through the system table efi_init installs, for the board without one).
Measurer *efi_tcg2_measurer(EFI_SYSTEM_TABLE *system_table);
Measurer *efi_tcg2_measurer();
void install_efi_tcg2(EFI_SYSTEM_TABLE *system_table);
extern Efi_tcg2 efi_tcg2;
