// Host stand-ins for gnu-efi's library calls and for the firmware behind the
// system table: a console with queued keys and recorded output, and a
// configuration table, the watchdog and a memory map.
#pragma once

#include <deque>
#include <string>
#include <utility>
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

  // The boot services the loader calls: SetWatchdogTimer and GetMemoryMap.
  struct Watchdog_call {
    UINTN timeout;
    UINT64 code;
    UINTN data_size;
    CHAR16 *data;
  };
  // Memory is cacheable write-back unless attributes say otherwise.
  void add_memory(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages,
                  UINT64 attributes = EFI_MEMORY_WB);

  // AllocatePages as firmware does it: at an address only where the map is
  // free (conventional memory), which then takes the requested type.
  struct Allocate_call {
    EFI_ALLOCATE_TYPE how;
    EFI_MEMORY_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS status;
  };
  std::vector<Allocate_call> allocate_calls;
  EFI_STATUS allocate_status = EFI_SUCCESS;  // an error to answer instead
  // The type of the map at one address, or -1 when no descriptor holds it.
  int type_at(EFI_PHYSICAL_ADDRESS a) const;

  // The memory attribute protocol, found through LocateHandle and
  // HandleProtocol when offered; attributes are kept per page.
  void offer_memory_attributes();
  bool memory_attributes_offered = false;
  struct Attribute_call {
    std::string what;  // "get", "clear"
    EFI_PHYSICAL_ADDRESS base;
    UINT64 length;
    UINT64 attributes;
  };
  std::vector<Attribute_call> attribute_calls;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINT64>> execute_never;  // [base, length)
  EFI_STATUS clear_status = EFI_SUCCESS;

  // ResetSystem: recorded (also in reset_events); it returns, as a
  // firmware whose reset does not work would.
  EFI_RUNTIME_SERVICES runtime_services{};
  std::vector<EFI_RESET_TYPE> reset_calls;

  // The loader's loaded-image record, found through HandleProtocol on
  // image_handle; image_size 0: the firmware keeps none.
  EFI_LOADED_IMAGE loaded_image{};
  EFI_HANDLE image_handle = &loaded_image;
  void give_loaded_image(EFI_PHYSICAL_ADDRESS base, UINT64 size);

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  SIMPLE_INPUT_INTERFACE con_in{};
  std::vector<EFI_CONFIGURATION_TABLE> config;

  std::deque<Key_answer> keys;       // empty: EFI_NOT_READY
  unsigned read_key_calls = 0;
  std::vector<std::u16string> output_strings;  // one per OutputString call
  EFI_STATUS output_status = EFI_SUCCESS;      // what OutputString answers

  std::vector<Watchdog_call> watchdog_calls;
  EFI_STATUS watchdog_status = EFI_SUCCESS;
  // ExitBootServices as UEFI defines it: taken only with the key of the
  // current map. key_changes: how many calls first find the map changed
  // since its reading (an event took pages; the key moves on, the call is
  // refused with EFI_INVALID_PARAMETER); key_never_matches: every call.
  // exit_status: an error to answer instead. Once left, every service but
  // the runtime ones counts as a violation (calls_after_exit).
  UINTN map_key = 0x1234;
  unsigned key_changes = 0;
  bool key_never_matches = false;
  EFI_STATUS exit_status = EFI_SUCCESS;
  std::vector<UINTN> exit_keys;  // the key of each ExitBootServices call
  bool boot_services_left = false;
  unsigned calls_after_exit = 0;
  // Boot services and console calls in their order ("GetMemoryMap",
  // "ExitBootServices", "OutputString", ...).
  std::vector<std::string> calls;

  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;  // what GetMemoryMap reports
  UINTN descriptor_size = 48;                     // bytes from one descriptor to the next
  EFI_STATUS memory_map_status = EFI_SUCCESS;     // an error to answer instead
  unsigned memory_map_calls = 0;

  // gnu-efi calls as the loader made them.
  std::vector<std::u16string> prints;  // Print formats
  unsigned initialize_calls = 0;
  EFI_HANDLE initialized_handle = nullptr;
  EFI_SYSTEM_TABLE *initialized_table = nullptr;
};

// The firmware the fakes answer for; set by Fake_firmware's constructor.
extern Fake_firmware *current_fake_firmware;
