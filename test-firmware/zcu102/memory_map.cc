// The memory map and the page services: DDR free but for the loaded image,
// the firmware's own areas in the OCM, and the pages the application claims
// with AllocatePages and gives back with FreePages. The entries stay sorted,
// and neighbours of the same kind are merged, so the map reads as a board's
// firmware reports it. Under the protection model each change is carried
// into the page tables (mmu_protect). Pages in the run's refused range are
// free in the map but never handed out.
#include "services.h"

extern "C" char __bss_start[], __stack_top[];

namespace {

// Descriptors are 48 bytes apart, as edk2 reports them, so a reader that
// steps by the structure's size misreads the map.
constexpr UINTN map_descriptor_size = 48;
static_assert(map_descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_descriptor_size % 8 == 0);

// Memory types past the ones gnu-efi names (UEFI 2.9 numbering).
constexpr uint32_t persistent_memory = 14;
constexpr uint32_t unaccepted_memory = 15;
constexpr uint32_t max_memory_type = 16;
constexpr uint32_t oem_memory_types = 0x70000000;

struct Map_entry {
  uint32_t type;
  uint64_t start;
  uint64_t end;  // one past the last byte; both page multiples
  uint64_t attributes;
  bool claimed;  // made by AllocatePages: FreePages may give it back
};
constexpr unsigned max_entries = 64;
Map_entry entries[max_entries];
unsigned entry_count;
UINTN map_key = 1;

bool is_code(uint32_t type) {
  return type == EfiLoaderCode || type == EfiBootServicesCode || type == EfiRuntimeServicesCode;
}

bool same_kind(const Map_entry &a, const Map_entry &b) {
  return a.type == b.type && a.attributes == b.attributes && a.claimed == b.claimed &&
         a.end == b.start;
}

void add_entry(uint32_t type, uint64_t start, uint64_t end, uint64_t attributes) {
  if (start >= end)
    return;
  if (entry_count == max_entries)
    firmware_error("memory map: more than %u entries", max_entries);
  entries[entry_count++] = {type, start, end, attributes, false};
}

// The entry holding addr, or -1.
int entry_at(uint64_t addr) {
  for (unsigned i = 0; i < entry_count; i++) {
    if (entries[i].start <= addr && addr < entries[i].end)
      return static_cast<int>(i);
  }
  return -1;
}

// True when [start, end) lies in entries without a hole, each one passing
// the test.
template <typename Test>
bool covered_by(uint64_t start, uint64_t end, Test test) {
  for (uint64_t at = start; at < end;) {
    int i = entry_at(at);
    if (i < 0 || !test(entries[i]))
      return false;
    at = entries[i].end;
  }
  return true;
}

// Splits the entry holding addr so that one starts there.
void split_at(uint64_t addr) {
  int i = entry_at(addr);
  if (i < 0 || entries[i].start == addr)
    return;
  for (unsigned j = entry_count; j > static_cast<unsigned>(i) + 1; j--)
    entries[j] = entries[j - 1];
  entry_count++;
  entries[i + 1] = entries[i];
  entries[i].end = addr;
  entries[i + 1].start = addr;
}

void merge_neighbours() {
  unsigned out = 0;
  for (unsigned i = 0; i < entry_count; i++) {
    if (out && same_kind(entries[out - 1], entries[i]))
      entries[out - 1].end = entries[i].end;
    else
      entries[out++] = entries[i];
  }
  entry_count = out;
}

// Gives [start, end), which lies in the map, the type; the caller checked
// what it held before.
EFI_STATUS retype(uint64_t start, uint64_t end, uint32_t type, bool claimed) {
  if (entry_count + 2 > max_entries) {
    print("fw: memory map: no room for a claim of [0x%lx, 0x%lx)\n", start, end);
    return EFI_OUT_OF_RESOURCES;
  }
  split_at(start);
  split_at(end);
  for (unsigned i = 0; i < entry_count; i++) {
    if (start <= entries[i].start && entries[i].end <= end) {
      entries[i].type = type;
      entries[i].claimed = claimed;
    }
  }
  merge_neighbours();
  map_key++;
  if (protection_on())
    mmu_protect(start, end);
  return EFI_SUCCESS;
}

bool is_free(const Map_entry &e) { return e.type == EfiConventionalMemory; }

// True when [start, end) touches the range the run says the firmware
// refuses (Fw_params.refused_begin/end): free in the map, never given.
bool refused(uint64_t start, uint64_t end) {
  return params.refused_begin < params.refused_end && start < params.refused_end &&
         params.refused_begin < end;
}

// The highest free range of size bytes whose last byte is at most limit,
// clear of the refused range.
bool find_free_top_down(uint64_t size, uint64_t limit, uint64_t *start) {
  for (unsigned i = entry_count; i-- > 0;) {
    const Map_entry &e = entries[i];
    if (!is_free(e) || e.start > limit)
      continue;
    uint64_t top = limit >= e.end - 1 ? e.end : page_down(limit + 1);
    while (top >= e.start && top - e.start >= size) {
      if (!refused(top - size, top)) {
        *start = top - size;
        return true;
      }
      top = page_down(params.refused_begin);
    }
  }
  return false;
}

bool valid_claim_type(uint32_t type) {
  if (type >= oem_memory_types)
    return true;
  return type < max_memory_type && type != EfiConventionalMemory && type != persistent_memory &&
         type != unaccepted_memory;
}

// by_application: FreePages may give the pages back.
EFI_STATUS claim_pages(uint32_t how, uint32_t type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory,
                       bool by_application = true) {
  if (how > AllocateAddress || !valid_claim_type(type) || !memory)
    return EFI_INVALID_PARAMETER;
  bool at_address = how == AllocateAddress;
  if (pages == 0 || pages > UINT64_MAX / page_size)
    return at_address ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t size = pages * page_size;
  uint64_t start = *memory;
  if (at_address) {
    // Only memory the map describes as free: busy, unknown or not page
    // aligned is not found.
    if (start % page_size || start + size < start || !covered_by(start, start + size, is_free))
      return EFI_NOT_FOUND;
    if (refused(start, start + size))
      return EFI_OUT_OF_RESOURCES;
  } else {
    uint64_t limit = how == AllocateMaxAddress ? *memory : UINT64_MAX;
    if (!find_free_top_down(size, limit, &start))
      return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = retype(start, start + size, type, by_application);
  if (status == EFI_SUCCESS)
    *memory = start;
  return status;
}

EFI_STATUS release_pages(EFI_PHYSICAL_ADDRESS start, UINTN pages) {
  if (start % page_size || pages == 0 || pages > UINT64_MAX / page_size ||
      start + pages * page_size < start)
    return EFI_INVALID_PARAMETER;
  uint64_t end = start + pages * page_size;
  if (!covered_by(start, end, [](const Map_entry &e) { return e.claimed; }))
    return EFI_NOT_FOUND;
  return retype(start, end, EfiConventionalMemory, false);
}

void trace_claim(const char *service, uint64_t start, UINTN pages, uint32_t type) {
  if (params.flags & FW_FLAG_TRACE_SERVICES)
    print("fw: trace:   %s type %u [0x%lx, 0x%lx)\n", service, type, start,
          start + pages * page_size);
}

EFI_STATUS copy_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                           UINTN *descriptor_size, UINT32 *version) {
  if (!size)
    return EFI_INVALID_PARAMETER;
  UINTN need = entry_count * map_descriptor_size;
  UINTN room = *size;
  *size = need;
  if (room < need)
    return EFI_BUFFER_TOO_SMALL;
  if (!map || !key || !descriptor_size || !version)
    return EFI_INVALID_PARAMETER;
  auto out = reinterpret_cast<uint8_t *>(map);
  memset(out, 0, need);
  for (unsigned i = 0; i < entry_count; i++) {
    const Map_entry &e = entries[i];
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = e.type;
    d.PhysicalStart = e.start;
    d.VirtualStart = 0;
    d.NumberOfPages = (e.end - e.start) / page_size;
    d.Attribute = e.attributes;
    memcpy(out + i * map_descriptor_size, &d, sizeof d);
    if (params.flags & FW_FLAG_TRACE_SERVICES)
      print("fw: trace:   memory type %u [0x%lx, 0x%lx)\n", e.type, e.start, e.end);
  }
  *key = map_key;
  *descriptor_size = map_descriptor_size;
  *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

}  // namespace

void memory_map_init(const Loaded_image &image) {
  uint64_t image_start = page_down(image.base);
  uint64_t image_end = page_up(image.base + image.size);
  uint64_t ocm_data = page_down(reinterpret_cast<uint64_t>(__bss_start));
  uint64_t ocm_free = page_up(reinterpret_cast<uint64_t>(__stack_top));
  entry_count = 0;
  add_entry(EfiConventionalMemory, 0, image_start, EFI_MEMORY_WB);
  add_entry(EfiLoaderCode, image_start, image_end, EFI_MEMORY_WB);
  add_entry(EfiConventionalMemory, image_end, ram_top(), EFI_MEMORY_WB);
  // Code, read-only data and initialised data; then .bss with the pool, the
  // page tables and the stack the application runs on.
  add_entry(EfiBootServicesCode, ocm_start, ocm_data, EFI_MEMORY_WB);
  add_entry(EfiBootServicesData, ocm_data, ocm_free, EFI_MEMORY_WB);
  add_entry(EfiConventionalMemory, ocm_free, FW_HANDOFF_ADDRESS, EFI_MEMORY_WB);
  // The hand-off and parameter pages outlive the boot services.
  add_entry(EfiRuntimeServicesData, FW_HANDOFF_ADDRESS, ocm_end,
            EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
}

bool executable_run(uint64_t addr, uint64_t limit, uint64_t *run_end) {
  int first = entry_at(addr);
  bool executable = first >= 0 && is_code(entries[first].type);
  uint64_t at = addr;
  while (at < limit) {
    int i = entry_at(at);
    if ((i >= 0 && is_code(entries[i].type)) != executable)
      break;
    if (i >= 0) {
      at = entries[i].end;
      continue;
    }
    // A hole: up to the next entry that starts above it.
    uint64_t next = limit;
    for (unsigned j = 0; j < entry_count; j++) {
      if (entries[j].start > at && entries[j].start < next)
        next = entries[j].start;
    }
    at = next;
  }
  *run_end = at < limit ? at : limit;
  return executable;
}

uint64_t claim_firmware_page() {
  EFI_PHYSICAL_ADDRESS page = 0;
  if (claim_pages(AllocateAnyPages, EfiBootServicesData, 1, &page, false) != EFI_SUCCESS)
    return 0;
  return page;
}

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version) {
  UINTN room = size ? *size : 0;
  return traced("BootServices.GetMemoryMap", room,
                copy_memory_map(size, map, key, descriptor_size, version));
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  uint64_t asked = memory ? *memory : 0;
  EFI_STATUS status = claim_pages(how, type, pages, memory);
  if (status == EFI_SUCCESS)
    trace_claim("claimed", *memory, pages, type);
  return traced("BootServices.AllocatePages", asked, status);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS status = release_pages(memory, pages);
  if (status == EFI_SUCCESS)
    trace_claim("freed", memory, pages, EfiConventionalMemory);
  return traced("BootServices.FreePages", memory, status);
}
