// The firmware's memory map, read at start and again after each claim.
// Layer: platform and board [loader_platform].
#include "efi_memory_map.h"

#include <stdio.h>
#include <string.h>

#include "../firmware_regions.h"

Efi_foreign_memory efi_foreign_memory;

namespace {

// A range kept wider than the memory found holds a gap the loader must not
// place anything in either: the kernel would hear of it as the firmware's.
void protect_foreign(unsigned long long first, unsigned long long last, Efi_own_image const &own) {
  protect_firmware_range(first, last);
  Efi_foreign_memory::Range kept = efi_foreign_memory.add(first, last, own);
  if (kept.first != first || kept.last != last) protect_firmware_range(kept.first, kept.last);
}

// Loader memory in [first, end] outside the loader's own image: the parts
// below and above it.
void protect_foreign_parts(unsigned long long first, unsigned long long end,
                           Efi_own_image const &own) {
  if (own.last == 0 || end < own.first || first > own.last) {
    protect_foreign(first, end, own);
    return;
  }
  if (first < own.first) protect_foreign(first, own.first - 1, own);
  if (end > own.last) protect_foreign(own.last + 1, end, own);
}

void protect_descriptor(EFI_MEMORY_DESCRIPTOR const &d, Efi_own_image const *own) {
  unsigned long long end;
  if (d.NumberOfPages == 0) return;
  bool foreign = own && own->last && efi_type_is_loader(d.Type);
  if (efi_descriptor_is_free(d) && !foreign) return;
  if (!efi_last_byte(d, &end)) {
    printf("  WARNING: firmware memory map entry at %llx with %llu pages ignored.\n",
           (unsigned long long)d.PhysicalStart, (unsigned long long)d.NumberOfPages);
    return;
  }
  if (foreign && efi_memory_is_general(d))
    protect_foreign_parts(d.PhysicalStart, end, *own);
  else
    protect_firmware_range(d.PhysicalStart, end);
}

using Foreign_range = Efi_foreign_memory::Range;

// The bytes between two ranges in address order; 0 when they touch or overlap.
unsigned long long gap_between(Foreign_range const &low, Foreign_range const &high) {
  return high.first > low.last ? high.first - low.last - 1 : 0;
}

// The adjacent pair of the sorted ranges with the smallest gap that does
// not hold own; n when there is none.
unsigned closest_pair(Foreign_range const *sorted, unsigned n, Efi_own_image const &own) {
  unsigned best = n;
  for (unsigned i = 0; i + 1 < n; ++i) {
    bool holds_own = own.last && sorted[i].last < own.first && own.last < sorted[i + 1].first;
    if (holds_own) continue;
    if (best == n ||
        gap_between(sorted[i], sorted[i + 1]) < gap_between(sorted[best], sorted[best + 1]))
      best = i;
  }
  return best;
}

}  // namespace

// Past the room, another program's memory told to the kernel as RAM would
// be handed out while that program still runs; a range kept too wide only
// costs the RAM of its gap. The gap never holds the loader's own image,
// which the kernel must hear of as RAM.
Foreign_range Efi_foreign_memory::add(unsigned long long first, unsigned long long last,
                                      Efi_own_image const &own) {
  Foreign_range added = {first, last};
  if (count < Efi_foreign_slots) {
    ranges[count++] = added;
    return added;
  }
  Foreign_range sorted[Efi_foreign_slots + 1];
  unsigned n = 0;
  for (Foreign_range const &r : ranges) sorted[n++] = r;
  sorted[n++] = added;
  for (unsigned i = 1; i < n; ++i)
    for (unsigned j = i; j > 0 && sorted[j].first < sorted[j - 1].first; --j) {
      Foreign_range t = sorted[j];
      sorted[j] = sorted[j - 1];
      sorted[j - 1] = t;
    }
  unsigned i = closest_pair(sorted, n, own);
  if (i == n) return added;  // not reached: own lies in one gap at most
  Foreign_range joined = {
      sorted[i].first, sorted[i].last > sorted[i + 1].last ? sorted[i].last : sorted[i + 1].last};
  sorted[i] = joined;
  for (unsigned k = i + 1; k + 1 < n; ++k) sorted[k] = sorted[k + 1];
  for (unsigned k = 0; k < Efi_foreign_slots; ++k) ranges[k] = sorted[k];
  return joined;
}

bool Efi_foreign_memory::overlaps(unsigned long long first, unsigned long long last) const {
  for (unsigned i = 0; i < count; ++i)
    if (ranges[i].first <= last && first <= ranges[i].last) return true;
  return false;
}

bool efi_type_is_loader(UINT32 type) { return type == EfiLoaderCode || type == EfiLoaderData; }

bool efi_entry_at(Efi_memory_map const &map, unsigned long long a, bool (*accept)(UINT32 type),
                  unsigned long long *end) {
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    unsigned long long last;
    if ((!accept || accept(d.Type)) && efi_last_byte(d, &last) && d.PhysicalStart <= a &&
        a <= last) {
      *end = last;
      return true;
    }
  }
  return false;
}

bool efi_last_byte(EFI_MEMORY_DESCRIPTOR const &d, unsigned long long *end) {
  unsigned long long span;
  // A multiple of the page size without overflow, so adding the page's
  // last offset cannot overflow either.
  if (d.NumberOfPages == 0 || __builtin_mul_overflow(d.NumberOfPages - 1, Efi_page, &span))
    return false;
  // For 3 pages at 0x40000000 the span is 0x2000 + 0xfff, so the last byte is 0x40002fff. Counting
  // to the last byte lets a range end exactly at the top of the address space.
  span += Efi_page - 1;
  return !__builtin_add_overflow(d.PhysicalStart, span, end);
}

bool Efi_memory_map::read(EFI_BOOT_SERVICES *boot_services, unsigned char *buffer, UINTN room) {
  bytes = buffer;
  // In and out: the firmware reads the room here and writes back the bytes the map takes, which
  // protect_firmware_memory prints when the buffer is too small.
  size = room;
  UINTN key = 0;
  UINT32 version = 0;
  status = boot_services->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes),
                                       &key, &descriptor_size, &version);
  // The descriptor size check keeps the fixed-size copy in descriptor() inside the map.
  return !EFI_ERROR(status) && descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && size <= room;
}

bool Efi_memory_map::descriptor(UINTN i, EFI_MEMORY_DESCRIPTOR *d) const {
  if ((i + 1) * descriptor_size > size) return false;
  // A fixed-size copy, expanded in place: a call per descriptor costs more
  // than the copy.
  __builtin_memcpy(d, bytes + i * descriptor_size, sizeof *d);
  return true;
}

bool efi_memory_is_free(UINT32 type) {
  // Boot services memory counts as taken, because the loader keeps those services running.
  return type == EfiConventionalMemory || type == EfiLoaderCode || type == EfiLoaderData;
}

bool read_efi_memory_map(EFI_BOOT_SERVICES *boot_services, Efi_memory_map *map) {
  return map->read(boot_services, map->storage, sizeof map->storage);
}

namespace {

const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

}  // namespace

Efi_own_image efi_own_image(EFI_BOOT_SERVICES *boot_services, EFI_HANDLE image_handle) {
  Efi_own_image own;
  void *interface = nullptr;
  EFI_GUID guid = loaded_image_guid;
  if (boot_services->HandleProtocol(image_handle, &guid, &interface) != EFI_SUCCESS || !interface)
    return own;
  auto const *image = static_cast<EFI_LOADED_IMAGE const *>(interface);
  unsigned long long base = reinterpret_cast<unsigned long long>(image->ImageBase);
  unsigned long long size = image->ImageSize;
  if (size == 0 || base + (size - 1) < base) return own;
  own.first = base & ~(Efi_page - 1);
  own.last = (base + (size - 1)) | (Efi_page - 1);
  return own;
}

bool efi_memory_is_general(EFI_MEMORY_DESCRIPTOR const &d) {
  return (d.Attribute & EFI_MEMORY_WB) && !(d.Attribute & Efi_memory_sp);
}

bool efi_descriptor_is_free(EFI_MEMORY_DESCRIPTOR const &d) {
  return efi_memory_is_free(d.Type) && efi_memory_is_general(d);
}

void protect_firmware_memory(EFI_BOOT_SERVICES *boot_services, Efi_own_image const *own_image) {
  Efi_memory_map map;
  if (own_image) efi_foreign_memory.count = 0;
  if (read_efi_memory_map(boot_services, &map)) {
    EFI_MEMORY_DESCRIPTOR d;
    for (UINTN i = 0; map.descriptor(i, &d); ++i) protect_descriptor(d, own_image);
    return;
  }
  if (map.status == EFI_BUFFER_TOO_SMALL) {
    printf("  WARNING: the firmware's memory map needs %lu bytes, the loader has room for %lu:\n"
           "  the firmware's memory is not protected from placements and presetting.\n",
           (unsigned long)map.size, (unsigned long)sizeof map.storage);
    return;
  }
  printf("  WARNING: no usable memory map from the firmware (status %lx, descriptor size %lu):\n"
         "  the firmware's memory is not protected from placements and presetting.\n",
         (unsigned long)map.status, (unsigned long)map.descriptor_size);
}
