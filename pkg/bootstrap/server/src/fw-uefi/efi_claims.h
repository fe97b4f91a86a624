// Claims through the boot services: the memory the loader places things in
// becomes loader code or loader data in the firmware's memory map, so that
// the firmware neither hands it out nor maps code there non-executable.
// Layer: platform and board [loader_platform].
#pragma once

#include "../firmware_hooks.h"
#include "efi_api.h"

// The memory attribute protocol (UEFI 2.10), which gnu-efi does not define.
struct Efi_memory_attribute_protocol;
typedef EFI_STATUS(EFIAPI *Efi_memory_attributes_call)(Efi_memory_attribute_protocol *self,
                                                      EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                      UINT64 attributes);
struct Efi_memory_attribute_protocol {
  EFI_STATUS(EFIAPI *get_memory_attributes)(Efi_memory_attribute_protocol *self,
                                            EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                            UINT64 *attributes);
  Efi_memory_attributes_call set_memory_attributes;
  Efi_memory_attributes_call clear_memory_attributes;
};

#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
  {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}}

class Efi_claims : public Memory_claims {
public:
  void claim(unsigned long long begin, unsigned long long end, Claim_use use) override;
  void settle() override;

  EFI_BOOT_SERVICES *boot_services = nullptr;
  // Whether the one note about RAM outside the firmware's map was printed.
  bool noted_unknown_ram = false;
  // Whether a claim was made since the firmware's map was last read.
  bool map_stale = false;
  // Claims made so far: a reading of the map holds while this stays.
  unsigned long claims_made = 0;
  bool attributes_looked_up = false;
  Efi_memory_attribute_protocol *attributes = nullptr;

private:
  EFI_STATUS allocate(unsigned long long first, unsigned long long last, Claim_use use);
  void claim_by_map(unsigned long long first, unsigned long long last, Claim_use use,
                    EFI_STATUS refused);
  void allow_execution(unsigned long long first, unsigned long long last);
};

extern Efi_claims efi_claims;

// Makes efi_claims, fresh, the loader's memory claims.
void install_efi_claims(EFI_BOOT_SERVICES *boot_services);
