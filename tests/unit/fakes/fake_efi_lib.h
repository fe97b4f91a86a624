// Host stand-ins for gnu-efi's library calls and for the firmware behind the
// system table: a console with queued keys and recorded output, and a
// configuration table.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "pkg/bootstrap/server/src/fw-uefi/efi_api.h"

struct Fake_firmware {
  Fake_firmware();
  ~Fake_firmware();

  // One queued answer of ReadKeyStroke: a key, or an error status.
  struct Key_answer {
    EFI_STATUS status;
    EFI_INPUT_KEY key;
  };
  void queue_key(CHAR16 unicode, UINT16 scan = 0) { keys.push_back({EFI_SUCCESS, {scan, unicode}}); }
  void queue_no_key() { keys.push_back({EFI_NOT_READY, {0, 0}}); }
  void add_config_table(EFI_GUID guid, void *table);

  EFI_SYSTEM_TABLE system_table{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  SIMPLE_INPUT_INTERFACE con_in{};
  std::vector<EFI_CONFIGURATION_TABLE> config;

  std::deque<Key_answer> keys;       // empty: EFI_NOT_READY
  unsigned read_key_calls = 0;
  std::vector<std::u16string> output_strings;  // one per OutputString call
  EFI_STATUS output_status = EFI_SUCCESS;      // what OutputString answers

  // gnu-efi calls as the loader made them.
  std::vector<std::u16string> prints;  // Print formats
  unsigned initialize_calls = 0;
  EFI_HANDLE initialized_handle = nullptr;
  EFI_SYSTEM_TABLE *initialized_table = nullptr;
};

// The firmware the fakes answer for; set by Fake_firmware's constructor.
extern Fake_firmware *current_fake_firmware;
