// The recorded firmwares of the virt boards and their choice of load address.
#include "plan_virt_firmware.h"

#include <unistd.h>

#include <vector>

#include "common.h"
#include "fw-uefi/efi_ram_map.h"

namespace plan {

namespace {

constexpr uint64_t page = 4096;

// What each firmware keeps at the top of RAM, as measured on the virt board
// with bookworm's U-Boot 2023.01 and edk2 2022.11: it hands out pages for
// images only below, the highest first (edk2 keeps free pages up there for
// its own kinds of memory, which its map shows as free). U-Boot keeps a
// page less where RAM ends above 4 GiB.
struct Known_firmware {
  Virt_firmware firmware;
  const char *name;
  const char *map_file, *devicetree_file;
  const char *what;
  uint64_t top_taken, top_taken_above_4g;
  // edk2 reads the file into a buffer first, in room it keeps for such
  // buffers while that room holds it, else in the highest free pages, where
  // the image then goes below it (tools/firmware-record/README.md).
  bool reads_file_first;
  uint64_t buffer_room, buffer_room_above_1g;  // by the RAM's size
};

constexpr Known_firmware known[] = {
  {Virt_firmware::uboot, "uboot", "virt-uboot-1g.map", "virt-uboot-1g.dtb",
   "U-Boot on QEMU virt with 1 GiB, as recorded", 0x2263000, 0x2262000, false, 0, 0},
  {Virt_firmware::edk2, "edk2", "virt-edk2-1g.map", nullptr,
   "edk2 on QEMU virt with 1 GiB, as recorded", 0x3bd0000, 0x3bd0000, true, 0x1fdc000,
   0x1fda000},
};

Known_firmware const &known_firmware(Virt_firmware f) {
  for (Known_firmware const &k : known)
    if (k.firmware == f) return k;
  return known[0];
}

uint64_t pages_of(uint64_t bytes) { return (bytes + page - 1) / page; }

uint64_t ram_size(Firmware_model const &model) {
  uint64_t size = 0;
  for (Map_range const &r : model.ranges())
    if (efi_type_is_memory(r.type)) size += r.last - r.first + 1;
  return size;
}

}  // namespace

bool virt_firmware_by_name(const std::string &name, Virt_firmware *f) {
  for (Known_firmware const &k : known)
    if (name == k.name) {
      *f = k.firmware;
      return true;
    }
  return false;
}

Recorded_firmware recorded_virt_firmware(Virt_firmware f) {
  Known_firmware const &k = known_firmware(f);
  std::string dir = q9image::program_directory() + "/firmware/";
  Recorded_firmware r;
  r.map_path = dir + k.map_file;
  if (k.devicetree_file) r.devicetree_path = dir + k.devicetree_file;
  r.what = k.what;
  for (std::string const &path : {r.map_path, r.devicetree_path})
    if (!path.empty() && access(path.c_str(), R_OK) != 0)
      throw q9image::Error(path + ": the recorded firmware is missing (give --firmware-map)");
  return r;
}

namespace {

// The highest RAM range, and where the firmware's own pages at its top begin.
bool firmware_top(Firmware_model const &model, Known_firmware const &k, Map_range *ram,
                  uint64_t *limit) {
  std::vector<Map_range> const &ranges = model.ranges();
  for (size_t i = ranges.size(); i-- > 0;) {
    if (!efi_type_is_memory(ranges[i].type)) continue;
    *ram = ranges[i];
    uint64_t taken = ram->last >= (4ull << 30) ? k.top_taken_above_4g : k.top_taken;
    *limit = ram->last + 1 - taken;
    return true;
  }
  return false;
}

}  // namespace

void take_firmware_top(Firmware_model &model, Virt_firmware f) {
  Map_range ram;
  uint64_t limit;
  if (firmware_top(model, known_firmware(f), &ram, &limit) && ram.type == EfiConventionalMemory &&
      ram.first < limit)
    model.set({EfiBootServicesData, limit, ram.last});
}

uint64_t firmware_load_address(Firmware_model &model, Virt_firmware f, uint64_t file_size,
                               uint64_t size_of_image) {
  Known_firmware const &k = known_firmware(f);
  Map_range ram;
  uint64_t limit;
  if (!firmware_top(model, k, &ram, &limit)) return 0;
  // The file, 8-byte aligned, behind a header of 0x28 bytes, in whole pages.
  uint64_t buffer = 0, buffer_bytes = pages_of(((file_size + 7) & ~7ull) + 0x28) * page;
  uint64_t room = ram_size(model) > (1ull << 30) ? k.buffer_room_above_1g : k.buffer_room;
  if (k.reads_file_first && buffer_bytes > room) {
    buffer = model.highest_free(buffer_bytes / page, limit);
    if (!buffer) return 0;
    model.set({EfiBootServicesData, buffer, buffer + buffer_bytes - 1});
  }
  uint64_t base = model.highest_free(pages_of(size_of_image), limit);
  if (buffer) model.set({EfiConventionalMemory, buffer, buffer + buffer_bytes - 1});
  return base;
}

}  // namespace plan
