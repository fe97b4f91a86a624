// Claims through the boot services.
// Layer: platform and board [loader_platform].
#include "efi_claims.h"

#include <stdio.h>

#include "../support.h"
#include "efi_memory_map.h"

Efi_claims efi_claims;

namespace {

const EFI_GUID memory_attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;

unsigned long long pages_of(unsigned long long first, unsigned long long last) {
  return (last - first) / Efi_page + 1;
}

[[noreturn]] void refused(unsigned long long first, unsigned long long last, EFI_STATUS status) {
  panic("fatal: could not claim %llx-%llx from the firmware (status %lx)", first, last,
        (unsigned long)status);
}

// The part of the map that holds a, as [a, *end] with its type; when no
// descriptor holds a, the stretch up to the next described byte (or up to
// limit), with described false.
void piece_at(Efi_memory_map const &map, unsigned long long a, unsigned long long limit,
              unsigned long long *end, UINT32 *type, bool *described) {
  *end = limit;
  *described = false;
  EFI_MEMORY_DESCRIPTOR d;
  for (UINTN i = 0; map.descriptor(i, &d); ++i) {
    unsigned long long b = d.PhysicalStart, e;
    if (!efi_last_byte(d, &e)) continue;  // describes nothing
    if (b <= a && a <= e) {
      *end = e < limit ? e : limit;
      *type = d.Type;
      *described = true;
      return;
    }
    if (b > a && b - 1 < *end) *end = b - 1;
  }
}

}  // namespace

void install_efi_claims(EFI_BOOT_SERVICES *boot_services) {
  efi_claims = Efi_claims();
  efi_claims.boot_services = boot_services;
  set_memory_claims(&efi_claims);
}

EFI_STATUS Efi_claims::allocate(unsigned long long first, unsigned long long last, Claim_use use) {
  EFI_PHYSICAL_ADDRESS at = first;
  EFI_MEMORY_TYPE type = use == Claim_use::Code ? EfiLoaderCode : EfiLoaderData;
  return boot_services->AllocatePages(AllocateAddress, type, pages_of(first, last), &at);
}

void Efi_claims::claim(unsigned long long begin, unsigned long long end, Claim_use use) {
  unsigned long long first = begin & ~(Efi_page - 1);
  unsigned long long last = end | (Efi_page - 1);
  EFI_STATUS status = allocate(first, last, use);
  if (EFI_ERROR(status))
    claim_by_map(first, last, use, status);
  else if (use == Claim_use::Code)
    allow_execution(first, last);
  map_stale = true;
  ++claims_made;
}

// A claim may make the firmware take free pages for its own records; the
// map read again before the next placement or the presetting keeps them off
// those pages too. Claims in a row share one reading.
void Efi_claims::settle() {
  if (!map_stale) return;
  map_stale = false;
  protect_firmware_memory(boot_services);
}

// The firmware refused the whole range: it may hold pages the loader
// already owns (its own image, an earlier claim sharing a page) or RAM the
// firmware does not know ("-mem="). Each part is taken as the map says.
void Efi_claims::claim_by_map(unsigned long long first, unsigned long long last, Claim_use use,
                              EFI_STATUS refusal) {
  Efi_memory_map map;
  if (!read_efi_memory_map(boot_services, &map)) refused(first, last, refusal);
  for (unsigned long long a = first;;) {
    unsigned long long e;
    UINT32 type = 0;
    bool described;
    piece_at(map, a, last, &e, &type, &described);
    if (!described) {
      if (!noted_unknown_ram)
        printf("  Note: the firmware's memory map does not describe %llx-%llx; such RAM is "
               "written unclaimed.\n", a, e);
      noted_unknown_ram = true;
    } else if (type == EfiConventionalMemory) {
      EFI_STATUS status = allocate(a, e, use);
      if (EFI_ERROR(status)) refused(a, e, status);
    } else if (!efi_memory_is_free(type) || efi_foreign_memory.overlaps(a, e)) {
      refused(a, e, refusal);
    }
    if (described && use == Claim_use::Code) allow_execution(a, e);
    if (e >= last) return;
    a = e + 1;
  }
}

// Firmware that maps even loader code execute-never until told otherwise
// offers the memory attribute protocol to lift it.
void Efi_claims::allow_execution(unsigned long long first, unsigned long long last) {
  if (!attributes_looked_up) {
    attributes_looked_up = true;
    EFI_HANDLE handles[8];
    UINTN size = sizeof handles;
    EFI_GUID guid = memory_attribute_guid;
    if (boot_services->LocateHandle(ByProtocol, &guid, nullptr, &size, handles) == EFI_SUCCESS &&
        size >= sizeof handles[0]) {
      void *interface = nullptr;
      if (boot_services->HandleProtocol(handles[0], &guid, &interface) == EFI_SUCCESS)
        attributes = static_cast<Efi_memory_attribute_protocol *>(interface);
    }
  }
  if (!attributes) return;
  UINT64 length = pages_of(first, last) * Efi_page;
  UINT64 now = 0;
  EFI_STATUS got = attributes->get_memory_attributes(attributes, first, length, &now);
  if (!EFI_ERROR(got) && !(now & EFI_MEMORY_XP)) return;
  EFI_STATUS status = attributes->clear_memory_attributes(attributes, first, length, EFI_MEMORY_XP);
  if (EFI_ERROR(status))
    printf("  WARNING: %llx-%llx may stay non-executable (status %lx).\n", first, last,
           (unsigned long)status);
}
