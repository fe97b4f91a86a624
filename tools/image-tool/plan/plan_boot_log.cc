// The firmware's part of a boot, read back from the loader's log.
#include "plan_boot_log.h"

#include "common.h"
#include "fw-uefi/efi_ram_map.h"
#include "include/kip_layout.h"
#include "plan_picture.h"

namespace plan {

namespace {

constexpr uint64_t page = 4096;

// The UEFI type that gives the area of this name, as the loader names the
// areas it makes from the map: one type of each kind is enough to make the
// same area again.
bool area_type(const std::string &name, uint32_t *type) {
  static const uint32_t kinds[] = {EfiRuntimeServicesData, EfiACPIReclaimMemory,
                                   EfiACPIMemoryNVS, EfiReservedMemoryType, EfiBootServicesData};
  for (uint32_t t : kinds) {
    // As a boot that keeps the boot services names them: their memory too.
    const char *area = efi_area_name(efi_type_use(t, true).arch_sub_type);
    if (name == area + 1) {  // printed without its leading dot
      *type = t;
      return true;
    }
  }
  return false;
}

}  // namespace

Boot_log_firmware firmware_from_log(const std::string &log, uint64_t modinfo_offset) {
  Picture p = picture_from_log(log);
  Boot_log_firmware out;
  unsigned modinfo = 0;
  for (Picture_range const &r : p.regions) {
    uint32_t type;
    if (r.name == "modinfo") {
      ++modinfo;
      out.loaded_at = r.first - modinfo_offset;
    } else if (r.type == "Arch" && area_type(r.name, &type)) {
      if (r.first % page || r.last % page != page - 1)
        throw q9image::Error("the log's firmware area '" + r.name + "' is not whole pages");
      out.areas.push_back({type, r.first, r.last});
    }
  }
  if (modinfo != 1 || out.loaded_at % page)
    throw q9image::Error("the log's last regions list does not show where the image was loaded "
                         "(one \"modinfo\" region): give --loaded-at");
  for (Picture_range const &r : p.ram) out.ram.push_back({r.first, r.last});
  if (out.ram.empty()) throw q9image::Error("the log holds no RAM line (\"  RAM: ...\")");
  return out;
}

}  // namespace plan
