// The firmware's memory map, read at start and again after each claim:
// every range it does not report as free becomes protected firmware memory
// (firmware_regions.h).
// Layer: platform and board [loader_platform].
#pragma once

#include "efi_api.h"

// Room for the map, on the stack of whoever reads it (the map is not kept,
// so it takes no room in the image; UEFI guarantees 128 KiB of stack): at
// 48 bytes a descriptor, as common firmware reports them, 682 descriptors,
// twice what large servers report.
enum { Efi_memory_map_size = 32 * 1024 };

// UEFI memory map pages are 4 KiB on every architecture.
constexpr unsigned long long Efi_page = 4096;

// The map as the firmware reports it at one moment, read into the caller's
// buffer. Descriptors are descriptor_size apart, which may exceed the
// structure, and nothing promises their alignment: each is copied out.
struct Efi_memory_map {
  unsigned char *bytes = nullptr;
  UINTN size = 0;  // after read: the bytes the map takes (also when too large)
  UINTN descriptor_size = 0;
  EFI_STATUS status = EFI_NOT_READY;
  // Where read_efi_memory_map puts the map.
  alignas(8) unsigned char storage[Efi_memory_map_size];

  // False when the map cannot be read, does not fit in room bytes, or has
  // descriptors smaller than the structure.
  bool read(EFI_BOOT_SERVICES *boot_services, unsigned char *buffer, UINTN room);
  // Descriptor i; false past the last.
  bool descriptor(UINTN i, EFI_MEMORY_DESCRIPTOR *d) const;
};

// The last byte of a descriptor; false when it has no page or passes the top
// of the address space.
bool efi_last_byte(EFI_MEMORY_DESCRIPTOR const &d, unsigned long long *end);

// The first entry that holds a and is of a type accept() takes (any type
// when accept is null); its last byte in *end. Entries are not sorted.
bool efi_entry_at(Efi_memory_map const &map, unsigned long long a, bool (*accept)(UINT32 type),
                  unsigned long long *end);

// EfiLoaderCode or EfiLoaderData: a program's image or allocations.
bool efi_type_is_loader(UINT32 type);

// Whether memory of this type is the loader's to use: free memory, and the
// loader's own image and allocations, which it keeps track of itself.
bool efi_memory_is_free(UINT32 type);

// Specific-purpose memory (UEFI 2.8), which gnu-efi does not name: set aside
// for a use of its own, not general-purpose RAM.
constexpr UINT64 Efi_memory_sp = 0x40000;
// Whether the descriptor's memory may hold what the loader places or the
// kernel gets as RAM: cacheable write-back and not specific-purpose.
bool efi_memory_is_general(EFI_MEMORY_DESCRIPTOR const &d);
// Whether the descriptor's memory is free for the loader: free by type and
// general-purpose.
bool efi_descriptor_is_free(EFI_MEMORY_DESCRIPTOR const &d);

// The loader's own image as the firmware's loaded-image record gives it, in
// whole pages; last 0: not known.
struct Efi_own_image {
  unsigned long long first = 0, last = 0;
};
// The pages the firmware loaded the loader into, from the loaded-image
// record of its handle; none (last 0) when the firmware keeps none.
Efi_own_image efi_own_image(EFI_BOOT_SERVICES *boot_services, EFI_HANDLE image_handle);

// Loader code and data at start that is not the loader's own image: another
// program's (a shell or boot manager that started the loader, its callbacks
// still live). Neither free nor claimable; the kernel hears of it as the
// firmware's when the boot services stay. Filled by the first
// protect_firmware_memory; past its room two kept ranges become one that
// also holds the gap between them, which is then protected too.
enum { Efi_foreign_slots = 16 };
struct Efi_foreign_memory {
  struct Range {
    unsigned long long first, last;
  } ranges[Efi_foreign_slots];
  unsigned count = 0;

  // Keeps [first, last], which lies outside own. With the room full, the
  // two ranges closest together (the new one among them) whose gap does not
  // hold own become one, which is returned; else [first, last] is.
  Range add(unsigned long long first, unsigned long long last, Efi_own_image const &own);
  // Whether [first, last] overlaps a kept range.
  bool overlaps(unsigned long long first, unsigned long long last) const;
};
extern Efi_foreign_memory efi_foreign_memory;

// The map as the firmware reports it now, in map's own storage; false as
// Efi_memory_map::read.
bool read_efi_memory_map(EFI_BOOT_SERVICES *boot_services, Efi_memory_map *map);

// Reads the map through the boot services and protects what the firmware
// still uses. Warns and protects nothing when the map cannot be read or
// does not fit. With own_image (the reading at start, before any claim),
// loader memory outside it is another program's: protected and kept in
// efi_foreign_memory, which this reading empties first.
void protect_firmware_memory(EFI_BOOT_SERVICES *boot_services,
                             Efi_own_image const *own_image = nullptr);
