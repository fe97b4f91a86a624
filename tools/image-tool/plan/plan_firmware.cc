// The planned firmware's memory map and page services.
#include "plan_firmware.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

#include "byte_io.h"
#include "common.h"

namespace plan {

Firmware_model firmware_model;

namespace {

constexpr uint64_t page = 4096;
// Descriptors 48 bytes apart, as common firmware reports them.
constexpr UINTN descriptor_stride = 48;

struct Type_name {
  uint32_t type;
  const char *name;
};
constexpr Type_name type_names[] = {
  {EfiReservedMemoryType, "reserved"},
  {EfiLoaderCode, "loader-code"},
  {EfiLoaderData, "loader-data"},
  {EfiBootServicesCode, "boot-code"},
  {EfiBootServicesData, "boot-data"},
  {EfiRuntimeServicesCode, "runtime-code"},
  {EfiRuntimeServicesData, "runtime-data"},
  {EfiConventionalMemory, "conventional"},
  {EfiUnusableMemory, "unusable"},
  {EfiACPIReclaimMemory, "acpi-reclaim"},
  {EfiACPIMemoryNVS, "acpi-nvs"},
  {EfiMemoryMappedIO, "mmio"},
  {EfiMemoryMappedIOPortSpace, "mmio-port"},
  {EfiPalCode, "pal-code"},
};

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version) {
  return firmware_model.get_map(size, map, key, descriptor_size, version);
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *at) {
  return firmware_model.claim(how, type, pages, at);
}

EFI_STATUS EFIAPI leave_boot_services(EFI_HANDLE, UINTN key) {
  return firmware_model.exit_boot_services(key);
}

// No memory attribute protocol: the plan's memory is executable everywhere.
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE, EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *) {
  return EFI_NOT_FOUND;
}

// Only the loader's own loaded-image record.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  return firmware_model.loaded_image(handle, protocol, interface);
}

const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

[[noreturn]] void bad_line(const std::string &path, unsigned line, const std::string &what) {
  throw q9image::Error(path + ":" + std::to_string(line) + ": " + what);
}

bool parse_address(const std::string &text, uint64_t *v) {
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return false;
  size_t used = 0;
  try {
    *v = std::stoull(text.substr(2), &used, 16);
  } catch (...) {
    return false;
  }
  return used == text.size() - 2;
}

}  // namespace

const char *memory_type_name(uint32_t type) {
  for (auto const &t : type_names)
    if (t.type == type) return t.name;
  return "other";
}

bool memory_type_by_name(const std::string &name, uint32_t *type) {
  for (auto const &t : type_names)
    if (name == t.name) {
      *type = t.type;
      return true;
    }
  char *end = nullptr;
  unsigned long v = strtoul(name.c_str(), &end, 0);
  if (name.empty() || *end || v > 0xffffffffu) return false;
  *type = uint32_t(v);
  return true;
}

// The blank-separated words of a line, up to a '#'.
std::vector<std::string> words_of(const char *p, const char *end) {
  std::vector<std::string> words;
  while (p < end && *p != '#') {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\v' || *p == '\f') {
      ++p;
      continue;
    }
    const char *w = p;
    while (p < end && *p != '#' && !strchr(" \t\r\v\f", *p)) ++p;
    words.emplace_back(w, size_t(p - w));
  }
  return words;
}

Firmware_map_file read_firmware_map(const std::string &path) {
  const std::string text = q9image::read_stream(path, "the firmware map");
  Firmware_map_file file;
  const char *p = text.data(), *end = p + text.size();
  for (unsigned n = 1; p < end; ++n) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    const char *line_end = nl ? nl : end;
    std::vector<std::string> w = words_of(p, line_end);
    p = nl ? nl + 1 : end;
    if (w.empty()) continue;
    if (w[0] == "stack") {
      if (w.size() != 2 || !parse_address(w[1], &file.stack)) bad_line(path, n, "expected 'stack 0xADDRESS'");
      file.has_stack = true;
      continue;
    }
    if (w[0] == "devicetree") {
      if (w.size() != 2 || !parse_address(w[1], &file.devicetree) || file.devicetree % page)
        bad_line(path, n, "expected 'devicetree 0xADDRESS', a page start");
      file.has_devicetree = true;
      continue;
    }
    Map_range r{};
    if (w.size() != 3) bad_line(path, n, "expected 'FIRST LAST TYPE'");
    if (!parse_address(w[0], &r.first) || !parse_address(w[1], &r.last))
      bad_line(path, n, "addresses are written 0x and hexadecimal digits");
    if (!memory_type_by_name(w[2], &r.type)) bad_line(path, n, "unknown memory type '" + w[2] + "'");
    if (r.first % page || r.last % page != page - 1 || r.last < r.first)
      bad_line(path, n, "a range runs from a page start to a page end (4 KiB pages)");
    file.ranges.push_back(r);
  }
  return file;
}

void Firmware_model::set(Map_range r) {
  std::vector<Map_range> out;
  for (Map_range const &o : ranges_) {
    if (o.last < r.first || o.first > r.last) {
      out.push_back(o);
      continue;
    }
    if (o.first < r.first) out.push_back({o.type, o.first, r.first - 1});
    if (o.last > r.last) out.push_back({o.type, r.last + 1, o.last});
  }
  out.push_back(r);
  std::sort(out.begin(), out.end(),
            [](Map_range const &x, Map_range const &y) { return x.first < y.first; });
  ranges_ = out;
  merge();
  ++key_;
}

// A sweep over the ranges' bounds: each address takes the type of the
// last range that covers it, the present map's ranges below all given.
void Firmware_model::set_all(std::vector<Map_range> const &in_order) {
  std::vector<Map_range> all = ranges_;
  all.insert(all.end(), in_order.begin(), in_order.end());
  struct Bound {
    unsigned __int128 at;  // a range's first address, or the one past its last
    size_t rank;
    bool opens;
  };
  std::vector<Bound> bounds;
  bounds.reserve(2 * all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    bounds.push_back({all[i].first, i, true});
    bounds.push_back({(unsigned __int128)all[i].last + 1, i, false});
  }
  std::sort(bounds.begin(), bounds.end(), [](Bound const &x, Bound const &y) { return x.at < y.at; });
  std::set<size_t> covering;
  std::vector<Map_range> out;
  for (size_t i = 0; i < bounds.size();) {
    unsigned __int128 at = bounds[i].at;
    for (; i < bounds.size() && bounds[i].at == at; ++i) {
      if (bounds[i].opens) covering.insert(bounds[i].rank);
      else covering.erase(bounds[i].rank);
    }
    if (covering.empty() || i == bounds.size()) continue;
    out.push_back({all[*covering.rbegin()].type, uint64_t(at), uint64_t(bounds[i].at - 1)});
  }
  ranges_ = out;
  merge();
  ++key_;
}

void Firmware_model::merge() {
  std::vector<Map_range> out;
  for (Map_range const &r : ranges_) {
    if (!out.empty() && out.back().type == r.type && out.back().last + 1 == r.first)
      out.back().last = r.last;
    else
      out.push_back(r);
  }
  ranges_ = out;
}

EFI_BOOT_SERVICES *Firmware_model::boot_services() {
  static EFI_BOOT_SERVICES services;
  memset(&services, 0, sizeof services);
  services.GetMemoryMap = get_memory_map;
  services.AllocatePages = allocate_pages;
  services.LocateHandle = locate_handle;
  services.HandleProtocol = handle_protocol;
  services.ExitBootServices = leave_boot_services;
  return &services;
}

EFI_STATUS Firmware_model::get_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                   UINTN *descriptor_size, UINT32 *version) const {
  if (!size) return EFI_INVALID_PARAMETER;
  UINTN need = ranges_.size() * descriptor_stride;
  UINTN room = *size;
  *size = need;
  if (room < need) return EFI_BUFFER_TOO_SMALL;
  if (!map || !key || !descriptor_size || !version) return EFI_INVALID_PARAMETER;
  unsigned char *out = reinterpret_cast<unsigned char *>(map);
  memset(out, 0, need);
  for (size_t i = 0; i < ranges_.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = ranges_[i].type;
    d.PhysicalStart = ranges_[i].first;
    d.NumberOfPages = (ranges_[i].last - ranges_[i].first + 1) / page;
    d.Attribute = EFI_MEMORY_WB;
    memcpy(out + i * descriptor_stride, &d, sizeof d);
  }
  *key = key_;
  *descriptor_size = descriptor_stride;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

void Firmware_model::set_loaded_image(uint64_t base, uint64_t size) {
  loaded_image_ = {};
  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.ImageBase = reinterpret_cast<VOID *>(base);
  loaded_image_.ImageSize = size;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
}

EFI_STATUS Firmware_model::loaded_image(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  if (handle != image_handle() || !protocol || !interface ||
      memcmp(protocol, &loaded_image_guid, sizeof *protocol) != 0 || !loaded_image_.ImageSize)
    return EFI_UNSUPPORTED;
  *interface = &loaded_image_;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware_model::exit_boot_services(UINTN key) {
  if (left_ || key != key_) return EFI_INVALID_PARAMETER;
  left_ = true;
  return EFI_SUCCESS;
}

bool Firmware_model::free_pages(uint64_t first, uint64_t last) const {
  uint64_t at = first;
  for (Map_range const &r : ranges_) {
    if (r.last < at || r.first > at) continue;
    if (r.type != EfiConventionalMemory) return false;
    if (r.last >= last) return true;
    at = r.last + 1;
  }
  return false;
}

uint64_t Firmware_model::highest_free(uint64_t pages, uint64_t limit) const {
  if (pages == 0) return 0;
  for (size_t i = ranges_.size(); i-- > 0;) {
    Map_range const &r = ranges_[i];
    if (r.type != EfiConventionalMemory || r.first >= limit) continue;
    uint64_t end = r.last < limit ? r.last + 1 : limit & ~(page - 1);
    if (end > r.first && (end - r.first) / page >= pages) return end - pages * page;
  }
  return 0;
}

EFI_STATUS Firmware_model::claim(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *at) {
  // The loader only ever claims at an address.
  if (how != AllocateAddress || !at) return EFI_INVALID_PARAMETER;
  uint64_t first = *at;
  if (pages == 0 || first % page || pages > (~0ull - first) / page + 1) return EFI_NOT_FOUND;
  uint64_t last = first + (pages - 1) * page + (page - 1);
  if (!free_pages(first, last)) return EFI_NOT_FOUND;
  set({uint32_t(type), first, last});
  return EFI_SUCCESS;
}

}  // namespace plan
