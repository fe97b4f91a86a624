// The UEFI firmware of a host run of the loader: one model of the system
// table, the boot services the loader calls (GetMemoryMap, AllocatePages,
// LocateHandle, HandleProtocol, SetWatchdogTimer, ExitBootServices), the
// memory attribute protocol, ResetSystem and the console. The planner ships
// it as a firmware would answer; the unit tests set it up to show the
// loader every answer a firmware may give. Where firmwares differ, a
// setting chooses:
//   map order   the map as given (descriptors in the order added, unmerged,
//               overlapping as they were added) or ordered (sorted, apart,
//               touching ones of one type and attributes merged)
//   stride      bytes from one descriptor to the next, and the byte that
//               fills the room behind each descriptor
//   key policy  the key a reading reports: fixed, or moved on with every
//               change of the map; changes before an ExitBootServices call
//   errors      per service for every call, or for one call by its number
//   attributes  per descriptor
// The model whose table the loader is given answers: the last one made,
// or the one whose boot_services_table() was taken last.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/bootstrap/server/src/fw-uefi/efi_api.h"

namespace host {

// A range of the map by its bytes: page aligned, last the last byte.
struct Map_range {
  uint32_t type;   // a UEFI memory type
  uint64_t first;  // page aligned
  uint64_t last;   // last byte, page end
};

enum class Map_order {
  as_given,  // descriptors as added; a claim retypes in place, splitting
  ordered,   // sorted and apart; later ranges win where they overlap
};

// The services whose answers can be made errors, by call number.
enum class Efi_call {
  get_memory_map,
  allocate_pages,
  exit_boot_services,
  handle_protocol,
  set_watchdog_timer,
  output_string,
  read_key_stroke,
  clear_memory_attributes,
  count,
};

// Everything a model holds but the pointers into itself (the tables'
// links, the image handle), which a copy takes as it is.
struct Efi_firmware_state {
  // --- the memory map ---
  Map_order order = Map_order::as_given;
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;  // what GetMemoryMap reports
  UINTN descriptor_size = 48;                     // bytes from one descriptor to the next
  unsigned char descriptor_fill = 0xa5;           // the room behind each descriptor
  EFI_STATUS memory_map_status = EFI_SUCCESS;     // an error to answer every call with
  unsigned memory_map_calls = 0;

  // --- the key and ExitBootServices ---
  // ExitBootServices as UEFI defines it: taken only with the key of the
  // current map. key_moves_with_map: every change of the map moves the key
  // on. key_changes: how many calls first find the map changed since its
  // reading (an event took pages; the key moves on, the call is refused
  // with EFI_INVALID_PARAMETER); key_never_matches: every call.
  // exit_status: an error to answer instead. Once left, every service but
  // the runtime ones counts as a violation (calls_after_exit); exit_once: a
  // further ExitBootServices is refused (else it is taken again, so that a
  // test may boot twice on one firmware).
  UINTN map_key = 0x1234;
  bool exit_once = false;
  bool key_moves_with_map = false;
  unsigned key_changes = 0;
  bool key_never_matches = false;
  EFI_STATUS exit_status = EFI_SUCCESS;
  std::vector<UINTN> exit_keys;  // the key of each ExitBootServices call
  bool boot_services_left = false;
  unsigned calls_after_exit = 0;

  // --- AllocatePages: at an address only where the map is free
  // (conventional memory), which then takes the requested type ---
  struct Allocate_call {
    EFI_ALLOCATE_TYPE how;
    EFI_MEMORY_TYPE type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
    EFI_STATUS status;
  };
  std::vector<Allocate_call> allocate_calls;
  EFI_STATUS allocate_status = EFI_SUCCESS;  // an error to answer instead

  // --- the memory attribute protocol, found through LocateHandle and
  // HandleProtocol when offered; execute-never kept per range ---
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

  // --- SetWatchdogTimer ---
  struct Watchdog_call {
    UINTN timeout;
    UINT64 code;
    UINTN data_size;
    CHAR16 *data;
  };
  std::vector<Watchdog_call> watchdog_calls;
  EFI_STATUS watchdog_status = EFI_SUCCESS;

  // --- ResetSystem: recorded; it returns, as a firmware whose reset does
  // not work would ---
  std::vector<EFI_RESET_TYPE> reset_calls;
  std::function<void(EFI_RESET_TYPE)> on_reset;  // told of each call

  // --- the loader's loaded-image record, found through HandleProtocol on
  // the image handle; image size 0: the firmware keeps none ---
  EFI_LOADED_IMAGE loaded_image{};

  // --- the console: queued keys, recorded output ---
  struct Key_answer {
    EFI_STATUS status;
    EFI_INPUT_KEY key;
  };
  std::deque<Key_answer> keys;  // empty: EFI_NOT_READY
  unsigned read_key_calls = 0;
  std::vector<std::u16string> output_strings;  // one per OutputString call
  EFI_STATUS output_status = EFI_SUCCESS;      // what OutputString answers

  // --- the configuration table ---
  std::vector<EFI_CONFIGURATION_TABLE> config;

  // Boot services and console calls in their order ("GetMemoryMap",
  // "ExitBootServices", "OutputString", ...).
  std::vector<std::string> calls;

  // --- gnu-efi's library calls as the loader made them ---
  std::vector<std::u16string> prints;  // Print formats
  unsigned initialize_calls = 0;
  EFI_HANDLE initialized_handle = nullptr;
  EFI_SYSTEM_TABLE *initialized_table = nullptr;

  // --- errors injected for one call of a service, by its number ---
  struct Injected_error {
    Efi_call call;
    unsigned number;  // 1: the first call
    EFI_STATUS status;
  };
  std::vector<Injected_error> injected;
  unsigned service_calls[unsigned(Efi_call::count)] = {};
};

class Efi_firmware : public Efi_firmware_state {
public:
  Efi_firmware();
  ~Efi_firmware();
  Efi_firmware(Efi_firmware const &other);
  Efi_firmware &operator=(Efi_firmware const &other);

  // Makes this the model that answers, and gives its boot services.
  EFI_BOOT_SERVICES *boot_services_table();

  // The number-th call of a service (1: the first) answers status instead;
  // the other calls answer as before.
  void fail(Efi_call call, unsigned number, EFI_STATUS status);
  unsigned calls_of(Efi_call call) const { return service_calls[unsigned(call)]; }

  // --- the map ---
  // A descriptor: as given, appended; ordered, set over what is there.
  void add_memory(UINT32 type, EFI_PHYSICAL_ADDRESS start, UINT64 pages,
                  UINT64 attributes = EFI_MEMORY_WB);
  // A range over the map. Ordered: later ranges win where they overlap. As
  // given: the descriptors it cuts are split in place, their covered parts
  // taking its type (a firmware retypes only pages it has).
  void set(Map_range r, UINT64 attributes = EFI_MEMORY_WB);
  // The same for a whole list at once, in time that grows with n log n,
  // not with n squared as n calls of set() would; as given, appended.
  void set_all(std::vector<Map_range> const &in_order, UINT64 attributes = EFI_MEMORY_WB);
  // The map's descriptors as ranges, in the map's order.
  std::vector<Map_range> ranges() const;
  // The type of the map at one address, or -1 when no descriptor holds it
  // (the first descriptor that does, in the map's order).
  int type_at(EFI_PHYSICAL_ADDRESS a) const;
  // The first page of the highest free pages below limit that hold pages
  // pages, as UEFI firmwares hand out pages at any address; 0 when none do.
  // For an ordered map.
  uint64_t highest_free(uint64_t pages, uint64_t limit = ~0ull) const;

  // --- the services, as the table's entries answer them ---
  EFI_STATUS get_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                     UINT32 *version);
  EFI_STATUS claim(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                   EFI_PHYSICAL_ADDRESS *at);
  EFI_STATUS exit_boot_services(EFI_HANDLE handle, UINTN key);

  // --- the rest ---
  void offer_memory_attributes();
  void give_loaded_image(EFI_PHYSICAL_ADDRESS base, UINT64 size);
  void queue_key(CHAR16 unicode, UINT16 scan = 0) { keys.push_back({EFI_SUCCESS, {scan, unicode}}); }
  void queue_no_key() { keys.push_back({EFI_NOT_READY, {0, 0}}); }
  void add_config_table(EFI_GUID guid, void *table);

  // One call into the firmware, in order; a boot service once they are
  // gone is a violation. Answers the error injected for this call, if any.
  EFI_STATUS record_call(const char *name, Efi_call call, bool boot_service = true);
  void record_call(const char *name, bool boot_service = true);
  // The same for a service the call list leaves out (the watchdog, the
  // memory attribute protocol).
  EFI_STATUS count_call(Efi_call call);

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  SIMPLE_INPUT_INTERFACE con_in{};
  EFI_HANDLE image_handle = &loaded_image;

private:
  void link(Efi_firmware const *from);
  void map_changed();
  bool free_pages(uint64_t first, uint64_t last) const;
  void retype(EFI_PHYSICAL_ADDRESS start, UINTN pages, UINT32 type);
  void assign_ranges(std::vector<Map_range> const &ranges, std::vector<UINT64> const &attributes);
};

// The model that answers the tables' calls; null when none does.
Efi_firmware *current_efi_firmware();

}  // namespace host
