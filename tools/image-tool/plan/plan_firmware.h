// The firmware of a planned boot: its memory map, and the boot services the
// loader's firmware layer calls on it (the map read, page claims at an
// address), answered from the map as a UEFI firmware answers them: a claim
// of free pages turns them into loader pages, a claim of anything else is
// refused. The loader's own claim and protection code runs on top.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fw-uefi/efi_api.h"

namespace plan {

struct Map_range {
  uint32_t type;     // a UEFI memory type
  uint64_t first;    // page aligned
  uint64_t last;     // last byte, page end
};

// Names of UEFI memory types as the map file writes them.
const char *memory_type_name(uint32_t type);
bool memory_type_by_name(const std::string &name, uint32_t *type);

// A firmware map file: one range a line, "FIRST LAST TYPE" (addresses in
// hexadecimal with 0x, TYPE a name of memory_type_name or a number),
// "stack ADDRESS" for where the loader's stack lies and "devicetree
// ADDRESS" for where the firmware keeps the devicetree it hands over (a
// page start); '#' starts a comment.
// Throws q9image::Error naming the line.
struct Firmware_map_file {
  std::vector<Map_range> ranges;
  bool has_stack = false;
  uint64_t stack = 0;
  bool has_devicetree = false;  // "devicetree ADDRESS": where the firmware's devicetree lies
  uint64_t devicetree = 0;
};
Firmware_map_file read_firmware_map(const std::string &path);

class Firmware_model {
public:
  // Ranges later in the list win over earlier ones where they overlap.
  void set(Map_range r);
  // The same for a whole list at once, in time that grows with n log n,
  // not with n squared as n calls of set() would.
  void set_all(std::vector<Map_range> const &in_order);
  std::vector<Map_range> const &ranges() const { return ranges_; }
  EFI_BOOT_SERVICES *boot_services();

  EFI_STATUS get_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
                     UINT32 *version) const;
  EFI_STATUS claim(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                   EFI_PHYSICAL_ADDRESS *at);
  // ExitBootServices as UEFI defines it: taken with the key of the current
  // map, refused with EFI_INVALID_PARAMETER for any other.
  EFI_STATUS exit_boot_services(UINTN key);
  bool boot_services_left() const { return left_; }
  // The loader's loaded-image record, which HandleProtocol hands out for
  // image_handle().
  void set_loaded_image(uint64_t base, uint64_t size);
  EFI_HANDLE image_handle() { return &loaded_image_; }
  EFI_STATUS loaded_image(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface);
  // The first page of the highest free pages below limit that hold pages
  // pages, as UEFI firmwares hand out pages at any address; 0 when none do.
  uint64_t highest_free(uint64_t pages, uint64_t limit = ~0ull) const;

private:
  bool free_pages(uint64_t first, uint64_t last) const;
  void merge();

  std::vector<Map_range> ranges_;  // ordered, apart
  uint64_t key_ = 1;
  bool left_ = false;
  EFI_LOADED_IMAGE loaded_image_ = {};
};

extern Firmware_model firmware_model;

}  // namespace plan
