// The recorded firmwares of the virt boards and their choice of load address.
#include "plan_virt_firmware.h"

#include <unistd.h>

#include <vector>

#include "common.h"
#include "fw-uefi/efi_ram_map.h"
#include "plan_facts.h"

namespace plan {

namespace {

constexpr uint64_t page = 4096;

// The runner's virt firmwares: their recorded files; the parameters of how
// each chooses where an image goes are in the boards' facts, under its name.
struct Known_firmware {
  Virt_firmware firmware;
  const char *name;
  const char *map_file, *devicetree_file;
  const char *what;
};

constexpr Known_firmware known[] = {
  {Virt_firmware::uboot, "uboot", "virt-uboot-1g.map", "virt-uboot-1g.dtb",
   "U-Boot on QEMU virt with 1 GiB, as recorded"},
  {Virt_firmware::edk2, "edk2", "virt-edk2-1g.map", nullptr,
   "edk2 on QEMU virt with 1 GiB, as recorded"},
};

Known_firmware const &known_firmware(Virt_firmware f) {
  for (Known_firmware const &k : known)
    if (k.firmware == f) return k;
  return known[0];
}

uint64_t fact(Known_firmware const &k, const char *key) {
  return board_fact(std::string(k.name) + "." + key);
}

// edk2 reads the file into a buffer first, in room it keeps for such
// buffers while that room holds it, else in the highest free pages, where
// the image then goes below it (tools/firmware-record/README.md).
bool reads_file_first(Known_firmware const &k) { return k.firmware == Virt_firmware::edk2; }

// edk2 also keeps a few pages for loader code, below its other reserves:
// an image that small goes to their top.
bool keeps_loader_code_pages(Known_firmware const &k) { return k.firmware == Virt_firmware::edk2; }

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
    uint64_t taken = fact(k, ram->last >= (4ull << 30) ? "top-taken-above-4g" : "top-taken");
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
  uint64_t buffer = 0, buffer_bytes = 0;
  if (reads_file_first(k)) {
    // The file rounded up to the pool's alignment behind its header, in
    // whole pages.
    uint64_t align = fact(k, "pool-align");
    buffer_bytes = pages_of((file_size + align - 1) / align * align + fact(k, "pool-overhead")) * page;
  }
  if (reads_file_first(k) &&
      buffer_bytes > fact(k, ram_size(model) > (1ull << 30) ? "buffer-room-above-1g" : "buffer-room")) {
    buffer = model.highest_free(buffer_bytes / page, limit);
    if (!buffer) return 0;
    model.set({EfiBootServicesData, buffer, buffer + buffer_bytes - 1});
  }
  uint64_t base = 0;
  if (keeps_loader_code_pages(k) && pages_of(size_of_image) <= fact(k, "loader-code-bin")) {
    uint64_t bin_end = ram.last + 1 - fact(k, "loader-code-bin-below-ram-end");
    uint64_t in_bin = model.highest_free(pages_of(size_of_image), bin_end);
    if (in_bin >= bin_end - fact(k, "loader-code-bin") * page) base = in_bin;
  }
  if (!base) base = model.highest_free(pages_of(size_of_image), limit);
  if (buffer) model.set({EfiConventionalMemory, buffer, buffer + buffer_bytes - 1});
  return base;
}

}  // namespace plan
